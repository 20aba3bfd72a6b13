// The control endpoint's routes; see api.h.
#include "api.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "handset.h"
#include "panel_assets.h"
#include "running.h"
#include "server_calls.h"

namespace handset::control {

using nlohmann::json;

namespace {

const DWORD kHKLM = 0x80000002, kHKCU = 0x80000001;

// An error that ends a request: its status and message.
struct Refusal {
  int status;
  std::string message;
};

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Response Json(int status, const json& body) {
  Response r;
  r.status = status;
  // Texts that are not valid UTF-8 never get this far; replace rather than
  // throw all the same.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// A JSON object body with exactly the fields allowed, each of its type.
json ParseObject(const Request& request) {
  if (request.body.empty()) throw Refusal{400, "the request needs a JSON object body"};
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) throw Refusal{400, "the body is not valid JSON"};
  if (!body.is_object()) throw Refusal{400, "the body must be a JSON object"};
  return body;
}

void AllowOnly(const json& body, std::initializer_list<const char*> fields) {
  for (const auto& [name, value] : body.items()) {
    bool known = false;
    for (const char* f : fields) known = known || name == f;
    if (!known) throw Refusal{400, "unknown field '" + name + "'"};
  }
}

const json& Field(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) throw Refusal{400, std::string("missing field '") + name + "'"};
  return *it;
}

std::string StringField(const json& body, const char* name) {
  const json& v = Field(body, name);
  if (!v.is_string()) throw Refusal{400, std::string("field '") + name + "' must be a string"};
  return v.get<std::string>();
}

uint32_t DwordOf(const json& v, const char* name) {
  if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) ||
      v.get<uint64_t>() > 0xFFFFFFFFull)
    throw Refusal{400, std::string("field '") + name + "' must be a whole number from 0 to 4294967295"};
  return static_cast<uint32_t>(v.get<uint64_t>());
}

// "HKLM", "HKEY_LOCAL_MACHINE", ... as the C API's root index.
uint32_t RootIndex(const std::string& name) {
  static const std::map<std::string, uint32_t> roots = {
      {"hkcr", 0}, {"hkey_classes_root", 0}, {"hkcu", 1}, {"hkey_current_user", 1},
      {"hklm", 2}, {"hkey_local_machine", 2}, {"hku", 3}, {"hkey_users", 3}};
  auto it = roots.find(Lower(name));
  if (it == roots.end()) throw Refusal{400, "unknown root '" + name + "' (HKLM, HKCU, HKCR or HKU)"};
  return it->second;
}

const char* RootShortName(uint32_t index) {
  static const char* const names[] = {"HKCR", "HKCU", "HKLM", "HKU"};
  return names[index];
}

// The registry's dwError codes as answers.
void Check(uint32_t code, const std::string& what) {
  switch (code) {
    case 0: return;
    case 2: throw Refusal{404, what + ": no such key or value"};
    case 6: throw Refusal{400, what + ": unknown root"};
    case 87: throw Refusal{400, what + ": a name or text the registry cannot hold (a control character?)"};
    case 21: throw Refusal{503, "the handset is not running"};
    default: throw Refusal{500, what + ": error " + std::to_string(code)};
  }
}

std::shared_ptr<Handset> Running() {
  std::shared_ptr<Handset> h = RunningHandset();
  if (!h) throw Refusal{503, "the handset is not running"};
  return h;
}

json ValuesOf(const Registry& registry, DWORD root, const char16_t* key) {
  json out = json::object();
  for (const Registry::Value& v : registry.Values(root, key)) {
    std::string name = ceplat::ToUtf8(v.name);
    if (v.type == Registry::Type::Dword) out[name] = v.dword;
    else out[name] = ceplat::ToUtf8(v.text);
  }
  return out;
}

json State() {
  std::shared_ptr<Handset> h = Running();
  const Registry& r = h->registry;
  json state;
  DWORD slide = 0;
  r.GetDword(kHKLM, HS_KEY_KEYPAD, u"IsSlideOut", slide);
  state["keyboard"] = {{"out", slide != 0}};
  state["sensors"] = ValuesOf(r, kHKLM, HS_KEY_SENSORS);
  json info = json::object();
  for (const char16_t* name : {u"DeviceType", u"CustomerType", u"HasDualSpeaker"}) {
    DWORD v = 0;
    if (r.GetDword(kHKLM, u"Software\\Zorvane\\APP_CUST", name, v) == kRegOk) info[ceplat::ToUtf8(name)] = v;
  }
  DWORD hasKeyboard = 0;
  if (r.GetDword(kHKCU, u"Software\\Microsoft\\Shell", u"HasKeyboard", hasKeyboard) == kRegOk)
    info["HasKeyboard"] = hasKeyboard;
  state["deviceInfo"] = info;
  json devices = json::array();
  for (const DevicePresence& d : Devices()) devices.push_back({{"name", d.name}, {"present", d.present}});
  state["devices"] = devices;
  state["versions"] = ValuesOf(r, kHKLM, HS_KEY_VERSIONS);
  json launches = ValuesOf(r, kHKCU, HS_KEY_LAUNCHES);
  json apps = json::array();
  // In the registry's order.
  for (const Registry::Value& v : r.Values(kHKLM, HS_KEY_APPLICATIONS)) {
    std::string name = ceplat::ToUtf8(v.name);
    json path = v.type == Registry::Type::String ? json(ceplat::ToUtf8(v.text)) : json(v.dword);
    json count = launches.contains(name) && launches[name].is_number() ? launches[name] : json(0);
    apps.push_back({{"name", name}, {"path", path}, {"launches", count}});
  }
  state["applications"] = apps;
  state["launches"] = launches;
  json registrations = json::array();
  for (const auto& [id, event] : h->Registrations())
    registrations.push_back({{"notifyId", id}, {"event", ceplat::ToUtf8(event)}});
  state["keyNotifications"] = {{"made", h->RegistrationsMade()}, {"held", registrations}};
  state["unsavedChanges"] = handset_unsaved_changes();
  return state;
}

// Both interfaces' methods, for a form that calls them.
json Methods() {
  json out = json::object();
  for (server_calls::Server server : {server_calls::Server::QuillonLink, server_calls::Server::Hivegate}) {
    json methods = json::array();
    for (const server_calls::MethodInfo& m : server_calls::Methods(server)) {
      json args = json::array(), outs = json::array();
      for (const server_calls::ArgSpec& a : m.args) args.push_back({{"name", a.name}, {"type", server_calls::KindName(a.kind)}});
      for (const server_calls::OutSpec& o : m.outs) outs.push_back({{"name", o.name}, {"type", server_calls::KindName(o.kind)}});
      methods.push_back({{"name", m.name}, {"args", args}, {"out", outs}, {"help", m.help}});
    }
    out[server_calls::CommandName(server)] = {{"interface", server_calls::InterfaceName(server)}, {"methods", methods}};
  }
  return out;
}

// The panel page, its style and script inline under a fresh nonce, so that
// the page's policy lets nothing else run and loads nothing from elsewhere.
Response Panel() {
  unsigned char raw[16];
  if (!RandomBytes(raw, sizeof(raw))) throw Refusal{500, "no random source"};
  std::string nonce = Hex(raw, sizeof(raw));
  std::string page = kPanelHtml;
  auto inline_ = [&](const std::string& tag, const std::string& replacement) {
    size_t at = page.find(tag);
    if (at != std::string::npos) page.replace(at, tag.size(), replacement);
  };
  inline_("<link rel=\"stylesheet\" href=\"panel.css\">", "<style nonce=\"" + nonce + "\">\n" + kPanelCss + "</style>");
  inline_("<script src=\"panel.js\"></script>", "<script nonce=\"" + nonce + "\">\n" + kPanelJs + "</script>");
  Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(page);
  r.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" +
                                              nonce + "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                              "form-action 'none'; frame-ancestors 'none'"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"}};
  return r;
}

std::optional<std::string> QueryValue(const Request& request, const std::string& name) {
  for (const auto& [k, v] : request.query)
    if (k == name) return v;
  return std::nullopt;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

std::string MakeToken() {
  unsigned char raw[32];
  if (!RandomBytes(raw, sizeof(raw))) return {};
  return Hex(raw, sizeof(raw));
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::string DecodeUrlText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 && FromHex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> QueryOf(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest(target);
  rest.remove_prefix(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    out.emplace_back(DecodeUrlText(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : DecodeUrlText(part.substr(eq + 1)));
  }
  return out;
}

Response Api::Error(int status, const std::string& message) {
  Response r = Json(status, {{"error", message}, {"status", status}});
  return r;
}

std::optional<Response> Api::Refuse(const Request& request) const {
  // Only the loopback address or localhost with this port: a page served
  // from a name that was made to point here (DNS rebinding) is refused.
  std::string port = std::to_string(m_port);
  std::string host = request.host ? Lower(*request.host) : std::string();
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return Error(403, "requests must name 127.0.0.1:" + port + " or localhost:" + port + " as their Host");
  std::optional<std::string> token;
  if (request.authorization) {
    const std::string& auth = *request.authorization;
    if (auth.size() > 7 && Lower(auth.substr(0, 7)) == "bearer ") token = auth.substr(7);
  }
  if (!token) token = QueryValue(request, "token");
  if (!token || !SameSecret(*token, m_token)) {
    Response r = Error(401, "a valid token is needed (?token= or Authorization: Bearer)");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  return std::nullopt;
}

Response Api::Handle(const Request& request) const {
  if (std::optional<Response> refused = Refuse(request)) return *refused;
  if (request.body.size() > kMaxBody) return Error(413, "request bodies are limited to 1 MiB");
  try {
    return Route(request);
  } catch (const Refusal& refusal) {
    return Error(refusal.status, refusal.message);
  } catch (const json::exception& e) {
    return Error(400, std::string("bad request: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Error(500, "out of memory");
  }
}

Response Api::Route(const Request& request) const {
  const std::string& m = request.method;
  const std::string& p = request.path;
  // `allow` names every method of the route, for the refusal's Allow.
  auto only = [&](const char* allowed, const char* allow = nullptr) {
    if (m != allowed && !(std::string(allowed) == "GET" && m == "HEAD")) {
      Response r = Error(405, m + " is not allowed on " + p);
      r.headers.emplace_back("Allow", allow != nullptr ? allow : allowed);
      throw r;
    }
  };
  auto noQuery = [&](std::initializer_list<const char*> allowed) {
    for (const auto& [k, v] : request.query) {
      bool known = k == "token";
      for (const char* a : allowed) known = known || k == a;
      if (!known) throw Refusal{400, "unknown query parameter '" + k + "'"};
    }
  };
  try {
    if (p == "/" || p == "/index.html") {
      only("GET");
      return Panel();
    }
    if (p == "/api/state") {
      only("GET");
      noQuery({});
      return Json(200, State());
    }
    if (p == "/api/methods") {
      only("GET");
      noQuery({});
      return Json(200, Methods());
    }
    if (p == "/api/keyboard") {
      only("POST");
      noQuery({});
      json body = ParseObject(request);
      AllowOnly(body, {"out"});
      const json& out = Field(body, "out");
      if (!out.is_boolean()) throw Refusal{400, "field 'out' must be true or false"};
      Running();
      Check(handset_slide_keyboard(out.get<bool>() ? 1 : 0), "slide");
      return Json(200, {{"keyboard", {{"out", out.get<bool>()}}}});
    }
    if (p == "/api/devices/remove" || p == "/api/devices/restore") {
      only("POST");
      noQuery({});
      json body = ParseObject(request);
      AllowOnly(body, {"name"});
      std::string name = StringField(body, "name");
      Running();
      bool present = p == "/api/devices/restore";
      uint32_t rc = present ? handset_restore_device(name.c_str()) : handset_remove_device(name.c_str());
      if (rc == 2) throw Refusal{404, "no device named '" + name + "' (ZVU0:, KBD1:, \\ZVR0:, \\ZVV0:)"};
      Check(rc, name);
      return Json(200, {{"name", name}, {"present", present}});
    }
    if (p == "/api/registry") {
      noQuery({});
      if (m == "GET" || m == "HEAD") {
        Response r;
        r.contentType = "text/plain; charset=utf-8";
        r.body = Running()->registry.ToUtf8Text();
        return r;
      }
      only("PUT", "GET, HEAD, PUT");
      Running();
      Registry fresh;
      std::string problem;
      if (!Registry::Parse(request.body, "registry", fresh, problem)) throw Refusal{400, problem};
      if (!ReplaceRegistry(fresh)) throw Refusal{503, "the handset is not running"};
      return Json(200, {{"replaced", true}});
    }
    if (p == "/api/registry/value") {
      if (m == "GET" || m == "HEAD") {
        noQuery({"root", "key", "name"});
        auto root = QueryValue(request, "root"), key = QueryValue(request, "key"), name = QueryValue(request, "name");
        if (!root || !key || !name) throw Refusal{400, "root, key and name are needed as query parameters"};
        uint32_t index = RootIndex(*root);
        Running();
        json answer = {{"root", RootShortName(index)}, {"key", *key}, {"name", *name}};
        uint32_t dword = 0;
        uint32_t rc = handset_get_dword(index, key->c_str(), name->c_str(), &dword);
        if (rc == 0) {
          answer["dword"] = dword;
          return Json(200, answer);
        }
        if (rc == 1629) {
          size_t needed = 0;
          uint32_t asked = handset_get_string(index, key->c_str(), name->c_str(), nullptr, 0, &needed);
          if (asked != ERROR_INSUFFICIENT_BUFFER) Check(asked, *key + "\\" + *name);
          std::vector<char> text(needed + 1);
          Check(handset_get_string(index, key->c_str(), name->c_str(), text.data(), text.size(), nullptr),
                *key + "\\" + *name);
          answer["string"] = std::string(text.data());
          return Json(200, answer);
        }
        Check(rc, *key + "\\" + *name);
      }
      only("PUT", "GET, HEAD, PUT");
      noQuery({});
      json body = ParseObject(request);
      AllowOnly(body, {"root", "key", "name", "dword", "string"});
      uint32_t index = RootIndex(StringField(body, "root"));
      std::string key = StringField(body, "key"), name = StringField(body, "name");
      bool hasDword = body.contains("dword"), hasString = body.contains("string");
      if (hasDword == hasString) throw Refusal{400, "exactly one of 'dword' and 'string' is needed"};
      json answer = {{"root", RootShortName(index)}, {"key", key}, {"name", name}};
      Running();
      if (hasDword) {
        uint32_t value = DwordOf(body["dword"], "dword");
        Check(handset_set_dword(index, key.c_str(), name.c_str(), value), key + "\\" + name);
        answer["dword"] = value;
      } else {
        std::string value = StringField(body, "string");
        Check(handset_set_string(index, key.c_str(), name.c_str(), value.c_str()), key + "\\" + name);
        answer["string"] = value;
      }
      return Json(200, answer);
    }
    if (p == "/api/call") {
      only("POST");
      noQuery({});
      json body = ParseObject(request);
      AllowOnly(body, {"server", "method", "args"});
      std::string server = StringField(body, "server"), method = StringField(body, "method");
      std::vector<std::string> args;
      if (body.contains("args")) {
        const json& list = body["args"];
        if (!list.is_array()) throw Refusal{400, "field 'args' must be an array"};
        for (const json& a : list) {
          if (a.is_string()) args.push_back(a.get<std::string>());
          else if (a.is_number_integer()) args.push_back(a.dump());
          else throw Refusal{400, "each of 'args' must be a string or a whole number"};
        }
      }
      Running();
      if (!m_call) throw Refusal{501, "calls are not available in this build"};
      json result;
      std::string problem;
      if (!m_call(server, method, args, result, problem)) throw Refusal{400, problem};
      return Json(200, result);
    }
    if (p == "/api/log") throw Refusal{405, "the log is a stream of events: GET it as text/event-stream"};
    throw Refusal{404, "no route " + p};
  } catch (Response& r) {
    return r;
  }
}

}  // namespace handset::control
