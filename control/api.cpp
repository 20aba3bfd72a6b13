// The control endpoint's routes; see api.h. Each route is a row of one
// table and a function that answers it; a step that refuses a request
// returns the refusal (a Refused holding the answer), and the route returns
// it at once, so every exit is in sight. The handset is reached one way: the
// running handset's C++ interface (running.h).
#include "api.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ceplatform_roots.h"
#include "handset.h"
#include "panel_assets.h"
#include "recorder.h"
#include "running.h"
#include "server_calls.h"

namespace handset::control {

using nlohmann::json;

namespace {

const DWORD kHKLM = 0x80000002, kHKCU = 0x80000001;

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

int FromHex(char c);

// The answer that refuses a request, or nothing: the request goes on.
using Refused = std::optional<Response>;

Refused Refuse(int status, const std::string& message) { return Api::Error(status, message); }

// What a route's function sees.
struct Context {
  const Request& request;
  const CallFn& call;
};

std::optional<std::string> QueryValue(const Request& request, const std::string& name) {
  for (const auto& [k, v] : request.query)
    if (k == name) return v;
  return std::nullopt;
}

// Query parameters beyond the token and these are refused.
Refused QueryOnly(const Request& request, std::initializer_list<const char*> allowed) {
  for (const auto& [k, v] : request.query) {
    bool known = k == "token";
    for (const char* a : allowed) known = known || k == a;
    if (!known) return Refuse(400, "unknown query parameter '" + k + "'");
  }
  return std::nullopt;
}

// How deep a body's arrays and objects may nest: far more than any route
// takes. The parser's memory grows with the nesting, some 70 times the
// bytes of a body of brackets, so the depth is counted before it parses.
constexpr size_t kMaxJsonDepth = 32;

// True when `text` opens more than `limit` arrays or objects inside one
// another (brackets in strings do not count).
bool NestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A JSON object body with no fields but these, and no query parameters.
Refused ObjectBody(const Request& request, std::initializer_list<const char*> fields, json& body) {
  if (Refused refused = QueryOnly(request, {})) return refused;
  if (request.body.empty()) return Refuse(400, "the request needs a JSON object body");
  if (NestsDeeperThan(request.body, kMaxJsonDepth))
    return Refuse(400, "the body nests arrays and objects more than " + std::to_string(kMaxJsonDepth) + " deep");
  body = json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return Refuse(400, "the body is not valid JSON");
  if (!body.is_object()) return Refuse(400, "the body must be a JSON object");
  for (const auto& [name, value] : body.items()) {
    bool known = false;
    for (const char* f : fields) known = known || name == f;
    if (!known) return Refuse(400, "unknown field '" + name + "'");
  }
  return std::nullopt;
}

Refused StringField(const json& body, const char* name, std::string& value) {
  auto it = body.find(name);
  if (it == body.end()) return Refuse(400, std::string("missing field '") + name + "'");
  if (!it->is_string()) return Refuse(400, std::string("field '") + name + "' must be a string");
  value = it->get<std::string>();
  // The handset's names and texts end at a NUL; one inside would cut them.
  if (value.find('\0') != std::string::npos)
    return Refuse(400, std::string("field '") + name + "' holds a NUL character");
  return std::nullopt;
}

// A key's path and a value's name are at most this long, so that any
// value PUT sets can be read back with GET, whose query holds both.
constexpr size_t kMaxName = 8192;

Refused NameLength(const char* field, const std::string& text) {
  if (text.size() > kMaxName)
    return Refuse(400, std::string("'") + field + "' is longer than " + std::to_string(kMaxName) + " bytes");
  return std::nullopt;
}

Refused DwordOf(const json& v, const char* name, uint32_t& value) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0) || v.get<uint64_t>() > 0xFFFFFFFFull)
    return Refuse(400, std::string("field '") + name + "' must be a whole number from 0 to 4294967295");
  value = static_cast<uint32_t>(v.get<uint64_t>());
  return std::nullopt;
}

// "HKLM", "HKEY_LOCAL_MACHINE", ... (any case).
Refused RootOf(const std::string& name, const ceplat::RegistryRoot*& root) {
  root = ceplat::FindRegistryRoot(name);
  if (root == nullptr) return Refuse(400, "unknown root '" + name + "' (HKLM, HKCU, HKCR or HKU)");
  return std::nullopt;
}

// A code of the handset's C API as an answer: the HTTP status its kind
// takes, the code by its name and the C API's own explanation, so that a
// client tells the failure exactly as a caller of the C API would.
int StatusOf(uint32_t code) {
  switch (code) {
    case HANDSET_ERR_NOT_FOUND: return 404;
    case HANDSET_ERR_ACCESS_DENIED: return 403;
    case HANDSET_ERR_BAD_ROOT:
    case HANDSET_ERR_INVALID_PARAMETER: return 400;
    case HANDSET_ERR_NOT_READY: return 503;
    case HANDSET_ERR_ALREADY_EXISTS:
    case HANDSET_ERR_BUSY:
    case HANDSET_ERR_TYPE_MISMATCH: return 409;
  }
  return 500;
}

Response HandsetRefusal(uint32_t code) {
  int status = StatusOf(code);
  return Json(status, {{"error", handset_last_error_text()}, {"code", handset_error_name(code)}, {"status", status}});
}

// The answer to a call of the C API that failed, or nothing.
Refused ByCode(uint32_t code) {
  if (code == HANDSET_OK) return std::nullopt;
  return HandsetRefusal(code);
}

Refused Running(std::shared_ptr<handset::Handset>& handset) {
  handset = RunningHandset();
  // The C API's own refusal and words.
  if (!handset) return HandsetRefusal(NotRunning());
  return std::nullopt;
}

// An answer to a request that changed the registry: with a handset that
// saves at once, the change is on disk before the answer says it is made
// (the server waits for the save without holding a worker).
Response Saved(Response answer) {
  answer.afterSave = SavesAtOnce() && handset_registry_changed();
  return answer;
}

json FaultJson(const DriverFault& fault) {
  return {{"code", fault.dwCode}, {"error", fault.dwError}, {"delayMs", fault.dwDelayMs}};
}

// ---- values of every type as JSON ---------------------------------------
//
// A value is {"type": "REG_...", FIELD: ...} with one field by its type:
// "dword" (REG_DWORD), "string" (REG_SZ), "expandString" (REG_EXPAND_SZ, its
// %...% as written), "multiString" (REG_MULTI_SZ, a list), "qword"
// (REG_QWORD), "dwordBigEndian" (REG_DWORD_BIG_ENDIAN), or "hex" (the bytes,
// for every other type, and for a value whose bytes do not make one of its
// type). A type the platform names no type by is its number.

using Type = Registry::Type;

std::string BytesHex(const std::string& data) {
  return Hex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

uint64_t LittleEndian(const std::string& data) {
  uint64_t n = 0;
  for (size_t i = data.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(data[i]);
  return n;
}

std::string LittleEndianBytes(uint64_t n, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xFF));
  return out;
}

// The UTF-16LE units of `data` as texts, each ended by a zero; nullopt when
// the bytes are not such texts (an odd length, no final zero).
std::optional<std::vector<WString>> Texts(const std::string& data) {
  if (data.size() % 2 != 0 || data.size() < 2) return std::nullopt;
  std::vector<WString> out(1);
  for (size_t i = 0; i < data.size(); i += 2) {
    char16_t unit =
        static_cast<char16_t>(static_cast<unsigned char>(data[i]) | static_cast<unsigned char>(data[i + 1]) << 8);
    if (unit != 0) {
      out.back().push_back(unit);
    } else {
      out.emplace_back();
    }
  }
  if (!out.back().empty()) return std::nullopt;
  out.pop_back();
  return out;
}

std::string TextBytes(const std::vector<WString>& texts, bool list) {
  std::string out;
  for (const WString& t : texts) {
    for (char16_t unit : t) out += LittleEndianBytes(unit, 2);
    out += std::string(2, '\0');
  }
  if (list) out += std::string(2, '\0');
  return out;
}

json TypeJson(Type type) {
  const char* name = Registry::TypeName(type);
  return name != nullptr ? json(name) : json(static_cast<uint32_t>(type));
}

json TypedValue(Type type, const std::string& d) {
  json out = {{"type", TypeJson(type)}};
  switch (type) {
    case Type::Dword:
      if (d.size() == 4) return out["dword"] = LittleEndian(d), out;
      break;
    case Type::DwordBigEndian:
      if (d.size() == 4) {
        std::string reversed(d.rbegin(), d.rend());
        return out["dwordBigEndian"] = LittleEndian(reversed), out;
      }
      break;
    case Type::Qword:
      if (d.size() == 8) return out["qword"] = LittleEndian(d), out;
      break;
    case Type::String:
    case Type::ExpandString:
      if (auto texts = Texts(d); texts && texts->size() == 1)
        return out[type == Type::String ? "string" : "expandString"] = ceplat::ToUtf8(texts->front()), out;
      break;
    case Type::MultiString:
      // A list ends with an empty text; one that has none is written with
      // its bytes.
      if (d.size() >= 2 && d.compare(d.size() - 2, 2, std::string(2, '\0')) == 0) {
        if (auto texts = Texts(d.substr(0, d.size() - 2)); texts || d.size() == 2) {
          json list = json::array();
          if (texts)
            for (const WString& t : *texts) list.push_back(ceplat::ToUtf8(t));
          return out["multiString"] = list, out;
        }
      }
      break;
    default: break;
  }
  out["hex"] = BytesHex(d);
  return out;
}

// A value's plain JSON where the state shows one: a number for a dword, a
// text for a string, the typed object for anything else.
json ValueJson(const Registry::Value& v) {
  json typed = TypedValue(v.type, v.data);
  if (typed.contains("dword")) return typed["dword"];
  if (typed.contains("string")) return typed["string"];
  return typed;
}

// The value fields a PUT may carry, exactly one of them.
constexpr const char* kValueFields[] = {"dword", "string",         "expandString", "multiString",
                                        "qword", "dwordBigEndian", "hex"};

Refused TypeOf(const json& given, Type& type) {
  if (given.is_number_unsigned() && given.get<uint64_t>() <= 0xFFFFFFFFull) {
    type = static_cast<Type>(given.get<uint64_t>());
    return std::nullopt;
  }
  if (given.is_string()) {
    for (uint32_t n = 0; Registry::TypeName(static_cast<Type>(n)) != nullptr; ++n) {
      if (given.get<std::string>() == Registry::TypeName(static_cast<Type>(n))) {
        type = static_cast<Type>(n);
        return std::nullopt;
      }
    }
  }
  return Refuse(400, "field 'type' must be a type's name (REG_BINARY, ...) or number");
}

Refused HexBytes(const std::string& text, std::string& data) {
  data.clear();
  if (text.size() % 2 != 0) return Refuse(400, "field 'hex' must hold two hexadecimal digits a byte");
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = FromHex(text[i]), lo = FromHex(text[i + 1]);
    if (hi < 0 || lo < 0) return Refuse(400, "field 'hex' must hold two hexadecimal digits a byte");
    data.push_back(static_cast<char>(hi * 16 + lo));
  }
  return std::nullopt;
}

// The type and bytes a PUT's body gives, from its one value field.
Refused ValueOfBody(const json& body, Type& type, std::string& data) {
  const char* field = nullptr;
  for (const char* f : kValueFields) {
    if (!body.contains(f)) continue;
    if (field != nullptr)
      return Refuse(400, std::string("give one of the value's fields, not '") + field + "' and '" + f + "'");
    field = f;
  }
  if (field == nullptr)
    return Refuse(400,
                  "a value needs one of 'dword', 'string', 'expandString', 'multiString', 'qword', "
                  "'dwordBigEndian' and 'hex' (with 'type')");
  std::string f = field;
  const json& v = body[field];
  if (body.contains("type") && f != "hex") return Refuse(400, "'type' goes with 'hex' only");
  if (f == "dword" || f == "dwordBigEndian") {
    uint32_t n = 0;
    if (Refused refused = DwordOf(v, field, n)) return refused;
    type = f == "dword" ? Type::Dword : Type::DwordBigEndian;
    data = LittleEndianBytes(n, 4);
    if (type == Type::DwordBigEndian) data = std::string(data.rbegin(), data.rend());
    return std::nullopt;
  }
  if (f == "qword") {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
      return Refuse(400, "field 'qword' must be a whole number from 0 to 18446744073709551615");
    type = Type::Qword;
    data = LittleEndianBytes(v.get<uint64_t>(), 8);
    return std::nullopt;
  }
  if (f == "string" || f == "expandString") {
    std::string text;
    if (Refused refused = StringField(body, field, text)) return refused;
    type = f == "string" ? Type::String : Type::ExpandString;
    data = TextBytes({ceplat::FromUtf8(text)}, false);
    return std::nullopt;
  }
  if (f == "multiString") {
    if (!v.is_array()) return Refuse(400, "field 'multiString' must be a list of texts");
    std::vector<WString> texts;
    for (const json& item : v) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty())
        return Refuse(400, "each of 'multiString' must be a text that is not empty");
      if (item.get_ref<const std::string&>().find('\0') != std::string::npos)
        return Refuse(400, "a text of 'multiString' holds a NUL character");
      texts.push_back(ceplat::FromUtf8(item.get<std::string>()));
    }
    type = Type::MultiString;
    data = TextBytes(texts, true);
    return std::nullopt;
  }
  if (!v.is_string()) return Refuse(400, "field 'hex' must be a text of hexadecimal digits");
  type = Type::Binary;
  if (body.contains("type"))
    if (Refused refused = TypeOf(body["type"], type)) return refused;
  return HexBytes(v.get<std::string>(), data);
}

json ValuesOf(const Registry& registry, DWORD root, const char16_t* key) {
  json out = json::object();
  for (const Registry::Value& v : registry.Values(root, key)) out[ceplat::ToUtf8(v.name)] = ValueJson(v);
  return out;
}

// ---- the routes -------------------------------------------------------------

json StateOf(const Handset& h) {
  const Registry& r = h.registry;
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
  std::vector<DeviceFault> faults = DeviceFaults();
  for (const DevicePresence& d : Devices()) {
    json device = {{"name", d.name}, {"present", d.present}};
    for (const DeviceFault& f : faults)
      if (f.name == d.name) device["fault"] = FaultJson(f.fault);
    devices.push_back(std::move(device));
  }
  state["devices"] = devices;
  state["versions"] = ValuesOf(r, kHKLM, HS_KEY_VERSIONS);
  json launches = ValuesOf(r, kHKCU, HS_KEY_LAUNCHES);
  json apps = json::array();
  // In the registry's order.
  for (const Registry::Value& v : r.Values(kHKLM, HS_KEY_APPLICATIONS)) {
    std::string name = ceplat::ToUtf8(v.name);
    json count = launches.contains(name) && launches[name].is_number() ? launches[name] : json(0);
    apps.push_back({{"name", name}, {"path", ValueJson(v)}, {"launches", count}});
  }
  state["applications"] = apps;
  state["launches"] = launches;
  json registrations = json::array();
  for (const auto& [id, event] : h.Registrations())
    registrations.push_back({{"notifyId", id}, {"event", ceplat::ToUtf8(event)}});
  state["keyNotifications"] = {{"made", h.RegistrationsMade()}, {"held", registrations}};
  state["unsavedChanges"] = r.UnsavedCount();
  SaveHealth saves = SaveState();
  json save = {{"profile", saves.profile}, {"failing", saves.failures != 0}};
  if (saves.failures != 0) save.update({{"reason", saves.reason}, {"since", saves.sinceMs}, {"tries", saves.failures}});
  state["save"] = save;
  return state;
}

Response State(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  // One step with the C API's changes: a snapshot's load is seen whole.
  auto hold = HoldHandset();
  return Json(200, StateOf(*h));
}

// Both interfaces' methods, for a form that calls them, and the registry's
// roots, for the forms that name one: the C API's one table of them, built
// once (both tables are fixed).
const json& MethodsJson() {
  static const json methods = json::parse(handset_methods_json());
  return methods;
}

Response Methods(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  static const std::string body = Json(200, MethodsJson()).body;
  Response r;
  r.body = body;
  return r;
}

Response Keyboard(const Context& c) {
  json body;
  if (Refused refused = ObjectBody(c.request, {"out"}, body)) return *refused;
  auto out = body.find("out");
  if (out == body.end()) return Api::Error(400, "missing field 'out'");
  if (!out->is_boolean()) return Api::Error(400, "field 'out' must be true or false");
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  if (Refused refused = ByCode(handset_slide_keyboard(out->get<bool>() ? 1 : 0))) return *refused;
  return Saved(Json(200, {{"keyboard", {{"out", out->get<bool>()}}}}));
}

Response DevicePresence(const Context& c, bool present) {
  json body;
  if (Refused refused = ObjectBody(c.request, {"name"}, body)) return *refused;
  std::string name;
  if (Refused refused = StringField(body, "name", name)) return *refused;
  if (Refused refused = ByCode(present ? handset_restore_device(name.c_str()) : handset_remove_device(name.c_str())))
    return *refused;
  return Json(200, {{"name", name}, {"present", present}});
}

// {"name", "error", "code", "delayMs"} sets a fault (each number 0 when
// left out; an error, a delay or both); {"name", "clear": true} clears it.
Response DeviceFaultRoute(const Context& c) {
  json body;
  if (Refused refused = ObjectBody(c.request, {"name", "error", "code", "delayMs", "clear"}, body)) return *refused;
  std::string name;
  if (Refused refused = StringField(body, "name", name)) return *refused;
  std::optional<DriverFault> fault;
  auto clear = body.find("clear");
  if (clear != body.end() && !clear->is_boolean()) return Api::Error(400, "field 'clear' must be true or false");
  bool clearing = clear != body.end() && clear->get<bool>();
  if (clearing && (body.contains("error") || body.contains("code") || body.contains("delayMs")))
    return Api::Error(400, "a fault is cleared with 'clear' alone");
  if (!clearing) {
    DriverFault f;
    struct {
      const char* field;
      DWORD* value;
    } numbers[] = {{"error", &f.dwError}, {"code", &f.dwCode}, {"delayMs", &f.dwDelayMs}};
    for (const auto& n : numbers) {
      uint32_t v = 0;
      if (body.contains(n.field))
        if (Refused refused = DwordOf(body[n.field], n.field, v)) return *refused;
      *n.value = v;
    }
    fault = f;
  }
  if (Refused refused = ByCode(fault ? handset_set_fault(name.c_str(), fault->dwCode, fault->dwError, fault->dwDelayMs)
                                     : handset_clear_fault(name.c_str())))
    return *refused;
  return Json(200, {{"name", name}, {"fault", fault ? FaultJson(*fault) : json(nullptr)}});
}

Response RemoveDevice(const Context& c) { return DevicePresence(c, false); }
Response RestoreDevice(const Context& c) { return DevicePresence(c, true); }

Response GetRegistry(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  Response r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = h->registry.ToUtf8Text();
  return r;
}

Response PutRegistry(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  Registry fresh;
  std::string problem;
  // The body is UTF-8, as GET /api/registry answers the text, whatever its
  // header says (a REGEDIT4 profile's own bytes are Windows-1252).
  if (!Registry::ParseUtf8(c.request.body, "registry", fresh, problem)) return Api::Error(400, problem);
  if (!ReplaceRegistry(fresh)) return Api::Error(503, "the handset is not running");
  return Saved(Json(200, {{"replaced", true}}));
}

// Every key with its values, as the handset's reader reads the text:
//   {"keys": [{"root": "HKLM", "path": "…", "name": "HKEY_LOCAL_MACHINE\\…",
//              "values": [{"name", "type", and the value's field}]}]}
json KeysOf(const Handset& h) {
  json keys = json::array();
  for (const Registry::KeyValues& key : h.registry.Keys()) {
    const ceplat::RegistryRoot* root = ceplat::RegistryRootByKey(key.hKey);
    std::string path = ceplat::ToUtf8(key.path);
    json values = json::array();
    for (const Registry::Value& v : key.values) {
      json value = {{"name", ceplat::ToUtf8(v.name)}};
      value.update(TypedValue(v.type, v.data));
      values.push_back(std::move(value));
    }
    keys.push_back({{"root", root->shortName},
                    {"path", path},
                    {"name", std::string(root->name) + (path.empty() ? "" : "\\" + path)},
                    {"values", std::move(values)}});
  }
  return {{"keys", std::move(keys)}};
}

Response RegistryKeys(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  return Json(200, KeysOf(*h));
}

Response GetValue(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {"root", "key", "name", "as"})) return *refused;
  auto rootName = QueryValue(c.request, "root"), key = QueryValue(c.request, "key"),
       name = QueryValue(c.request, "name");
  if (!rootName || !key || !name) return Api::Error(400, "root, key and name are needed as query parameters");
  for (const std::string* text : {&*rootName, &*key, &*name})
    if (text->find('\0') != std::string::npos) return Api::Error(400, "a query parameter holds a NUL character");
  if (Refused refused = NameLength("key", *key)) return *refused;
  if (Refused refused = NameLength("name", *name)) return *refused;
  const ceplat::RegistryRoot* root;
  if (Refused refused = RootOf(*rootName, root)) return *refused;
  json answer = {{"root", root->shortName}, {"key", *key}, {"name", *name}};
  auto as = QueryValue(c.request, "as");
  if (as && *as == "dword") {
    // Read as the drivers and handset_get_dword read it.
    uint32_t value = 0;
    if (Refused refused = ByCode(handset_get_dword(root->index, key->c_str(), name->c_str(), &value))) return *refused;
    answer["dword"] = value;
    return Json(200, answer);
  }
  if (as && *as == "string") {
    size_t needed = 0;
    std::string text;
    uint32_t rc;
    do {
      text.resize(needed);
      rc = handset_get_string(root->index, key->c_str(), name->c_str(), text.data(), text.size(), &needed);
    } while (rc == HANDSET_ERR_INSUFFICIENT_BUFFER);
    if (Refused refused = ByCode(rc)) return *refused;
    text.resize(needed - 1);
    answer["string"] = text;
    return Json(200, answer);
  }
  if (as) return Api::Error(400, "'as' reads a value as a dword or a string");
  std::string data;
  uint32_t type = 0;
  size_t needed = 0;
  uint32_t rc;
  do {
    data.resize(needed);
    rc = handset_get_value(root->index, key->c_str(), name->c_str(), &type, data.data(), data.size(), &needed);
  } while (rc == HANDSET_ERR_INSUFFICIENT_BUFFER);
  if (Refused refused = ByCode(rc)) return *refused;
  data.resize(needed);
  answer.update(TypedValue(static_cast<Type>(type), data));
  return Json(200, answer);
}

Response PutValue(const Context& c) {
  json body;
  if (Refused refused = ObjectBody(c.request,
                                   {"root", "key", "name", "type", "dword", "string", "expandString", "multiString",
                                    "qword", "dwordBigEndian", "hex"},
                                   body))
    return *refused;
  std::string rootName, key, name;
  if (Refused refused = StringField(body, "root", rootName)) return *refused;
  const ceplat::RegistryRoot* root;
  if (Refused refused = RootOf(rootName, root)) return *refused;
  if (Refused refused = StringField(body, "key", key)) return *refused;
  if (Refused refused = StringField(body, "name", name)) return *refused;
  if (Refused refused = NameLength("key", key)) return *refused;
  if (Refused refused = NameLength("name", name)) return *refused;
  Type type = Type::Binary;
  std::string data;
  if (Refused refused = ValueOfBody(body, type, data)) return *refused;
  // A string set as a string keeps an expandable string's type, as the
  // drivers' writes do.
  uint32_t rc = body.contains("string")  ? handset_set_string(root->index, key.c_str(), name.c_str(),
                                                              body["string"].get_ref<const std::string&>().c_str())
                : body.contains("dword") ? handset_set_dword(root->index, key.c_str(), name.c_str(),
                                                             static_cast<uint32_t>(LittleEndian(data)))
                                         : handset_set_value(root->index, key.c_str(), name.c_str(),
                                                             static_cast<uint32_t>(type), data.data(), data.size());
  if (Refused refused = ByCode(rc)) return *refused;
  // What the registry holds now, as GET answers it.
  std::string stored(data.size() + 16, '\0');
  uint32_t storedType = 0;
  size_t needed = 0;
  while (handset_get_value(root->index, key.c_str(), name.c_str(), &storedType, stored.data(), stored.size(),
                           &needed) == HANDSET_ERR_INSUFFICIENT_BUFFER)
    stored.resize(needed);
  stored.resize(needed);
  json answer = {{"root", root->shortName}, {"key", key}, {"name", name}};
  answer.update(TypedValue(static_cast<Type>(storedType), stored));
  return Saved(Json(200, answer));
}

// DELETE /api/registry/value?root=&key=&name= and /api/registry/key?root=&key=:
// a value, or a key with everything below it.
Response DeleteValueOrKey(const Context& c, bool wholeKey) {
  if (Refused refused = QueryOnly(c.request, wholeKey ? std::initializer_list<const char*>{"root", "key"}
                                                      : std::initializer_list<const char*>{"root", "key", "name"}))
    return *refused;
  auto rootName = QueryValue(c.request, "root"), key = QueryValue(c.request, "key"),
       name = QueryValue(c.request, "name");
  if (!rootName || !key || (!wholeKey && !name))
    return Api::Error(400, wholeKey ? "root and key are needed as query parameters"
                                    : "root, key and name are needed as query parameters");
  for (const std::optional<std::string>* text : {&rootName, &key, &name})
    if (*text && (*text)->find('\0') != std::string::npos)
      return Api::Error(400, "a query parameter holds a NUL character");
  if (Refused refused = NameLength("key", *key)) return *refused;
  if (name)
    if (Refused refused = NameLength("name", *name)) return *refused;
  const ceplat::RegistryRoot* root;
  if (Refused refused = RootOf(*rootName, root)) return *refused;
  if (Refused refused = ByCode(wholeKey ? handset_delete_key(root->index, key->c_str())
                                        : handset_delete_value(root->index, key->c_str(), name->c_str())))
    return *refused;
  json answer = {{"root", root->shortName}, {"key", *key}, {"deleted", true}};
  if (!wholeKey) answer["name"] = *name;
  return Saved(Json(200, answer));
}

Response DeleteValue(const Context& c) { return DeleteValueOrKey(c, false); }
Response DeleteKey(const Context& c) { return DeleteValueOrKey(c, true); }

Response Call(const Context& c) {
  json body;
  if (Refused refused = ObjectBody(c.request, {"server", "method", "args", "deadlineMs"}, body)) return *refused;
  uint32_t deadlineMs = kDefaultCallDeadlineMs;
  if (body.contains("deadlineMs")) {
    if (Refused refused = DwordOf(body["deadlineMs"], "deadlineMs", deadlineMs)) return *refused;
    if (deadlineMs > kMaxCallDeadlineMs)
      return Api::Error(400, "field 'deadlineMs' is at most " + std::to_string(kMaxCallDeadlineMs));
  }
  std::string server, method;
  if (Refused refused = StringField(body, "server", server)) return *refused;
  if (Refused refused = StringField(body, "method", method)) return *refused;
  std::vector<std::string> args;
  if (body.contains("args")) {
    const json& list = body["args"];
    if (!list.is_array()) return Api::Error(400, "field 'args' must be an array");
    for (const json& a : list) {
      if (a.is_string() && a.get_ref<const std::string&>().find('\0') != std::string::npos)
        return Api::Error(400, "an argument holds a NUL character");
      if (a.is_string()) args.push_back(a.get<std::string>());
      else if (a.is_number_integer()) args.push_back(a.dump());
      else return Api::Error(400, "each of 'args' must be a string or a whole number");
    }
  }
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  if (!c.call) return Api::Error(501, "calls are not available in this build");
  json result;
  std::string problem;
  if (!c.call(server, method, args, deadlineMs, result, problem)) return Api::Error(400, problem);
  return Saved(Json(200, result));
}

// Saves at once; the answer comes when the bytes are on disk.
Response Save(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  if (!c.request.body.empty()) {
    json body;
    if (Refused refused = ObjectBody(c.request, {}, body)) return *refused;
  }
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  char error[512] = "";
  uint32_t rc = handset_save_now(error, sizeof(error));
  if (rc == HANDSET_ERR_NOT_FOUND) return Api::Error(409, error);
  if (rc != HANDSET_OK) return Api::Error(500, error);
  return Json(200, {{"saved", true}, {"unsavedChanges", h->registry.UnsavedCount()}});
}

// The panel page, its style and script inline under a fresh nonce, so that
// the page's policy lets nothing else run and loads nothing from elsewhere.
Response Panel(const Context&) {
  unsigned char raw[16];
  if (!RandomBytes(raw, sizeof(raw))) return Api::Error(500, "no random source");
  std::string nonce = Hex(raw, sizeof(raw));
  std::string page = kPanelHtml;
  auto inline_ = [&](const std::string& tag, const std::string& replacement) {
    size_t at = page.find(tag);
    if (at != std::string::npos) page.replace(at, tag.size(), replacement);
  };
  inline_("<link rel=\"stylesheet\" href=\"panel.css\">", "<style nonce=\"" + nonce + "\">\n" + kPanelCss + "</style>");
  // What the first paint shows, so that it is never an empty page: the
  // state, the keys and the methods, as their routes answer them. A data
  // block, not a script; "<" escaped so that no text can end it.
  json initial = {{"methods", MethodsJson()}};
  if (std::shared_ptr<Handset> h = RunningHandset()) {
    initial["state"] = StateOf(*h);
    initial["keys"] = KeysOf(*h);
  }
  std::string data;
  for (char ch : initial.dump(-1, ' ', false, json::error_handler_t::replace)) {
    if (ch == '<') data += "\\u003c";
    else data += ch;
  }
  inline_("<script src=\"panel.js\"></script>", "<script type=\"application/json\" id=\"initial\" nonce=\"" + nonce +
                                                    "\">" + data + "</script>\n<script nonce=\"" + nonce + "\">\n" +
                                                    kPanelJs + "</script>");
  Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(page);
  r.headers = {
      {"Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
                                      "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                      "form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}};
  return r;
}

Response Log(const Context&) { return Api::Error(405, "the log is a stream of events: GET it as text/event-stream"); }

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- the table ------------------------------------------------------------

struct Route {
  const char* path;
  const char* method;  // GET routes answer HEAD too; null: any method
  Response (*answer)(const Context&);
  // What a request that changes the handset sends: its Content-Type, which
  // a form or a script of another page cannot send without the browser
  // asking first. Null for the routes that only read.
  const char* bodyType;
};

constexpr const char* kJsonBody = "application/json";
constexpr const char* kTextBody = "text/plain";

const Route kRoutes[] = {
    {"/", "GET", Panel, nullptr},
    {"/index.html", "GET", Panel, nullptr},
    {"/api/state", "GET", State, nullptr},
    {"/api/methods", "GET", Methods, nullptr},
    {"/api/keyboard", "POST", Keyboard, kJsonBody},
    {"/api/devices/remove", "POST", RemoveDevice, kJsonBody},
    {"/api/devices/restore", "POST", RestoreDevice, kJsonBody},
    {"/api/devices/fault", "POST", DeviceFaultRoute, kJsonBody},
    {"/api/registry", "GET", GetRegistry, nullptr},
    {"/api/registry", "PUT", PutRegistry, kTextBody},
    {"/api/registry/keys", "GET", RegistryKeys, nullptr},
    {"/api/registry/value", "GET", GetValue, nullptr},
    {"/api/registry/value", "PUT", PutValue, kJsonBody},
    {"/api/registry/value", "DELETE", DeleteValue, nullptr},
    {"/api/registry/key", "DELETE", DeleteKey, nullptr},
    {"/api/call", "POST", Call, kJsonBody},
    {"/api/save", "POST", Save, kJsonBody},
    {"/api/snapshot", "GET", [](const Context& c) { return SnapshotSave(c.request); }, nullptr},
    {"/api/snapshot", "POST", [](const Context& c) { return SnapshotLoad(c.request); }, kJsonBody},
    {"/api/record", "POST", [](const Context& c) { return Record(c.request); }, kJsonBody},
    {"/api/record", "GET", [](const Context& c) { return RecordText(c.request); }, nullptr},
    // The stream is served by the HTTP server itself; any request that
    // reaches the table asked for it wrongly.
    {"/api/log", nullptr, Log, nullptr},
};

// The media type of a Content-Type, without its parameters, in lower case.
std::string MediaType(const std::string& contentType) {
  std::string type = Lower(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type;
}

bool Answers(const Route& route, const std::string& method) {
  if (route.method == nullptr) return true;
  std::string_view m = route.method;
  return method == m || (m == "GET" && method == "HEAD");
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

std::string EscapeQueryText(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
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

std::optional<Response> JsonObjectBody(const Request& request, std::initializer_list<const char*> fields, json& body) {
  return ObjectBody(request, fields, body);
}

Response JsonAnswer(int status, const json& body) { return Json(status, body); }

Response RefusalOf(uint32_t code) { return HandsetRefusal(code); }

json ValueFields(uint32_t type, const std::string& data) { return TypedValue(static_cast<Type>(type), data); }

bool ValueOfFields(const json& body, uint32_t& type, std::string& data, std::string& error) {
  Type t = Type::Binary;
  if (Refused refused = ValueOfBody(body, t, data)) {
    json answer = json::parse(refused->body, nullptr, false);
    error = answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>() : "not a value";
    return false;
  }
  type = static_cast<uint32_t>(t);
  return true;
}

Response Api::Error(int status, const std::string& message) {
  Response r = Json(status, {{"error", message}, {"status", status}});
  return r;
}

Response Api::NotSaved(const std::string& error) {
  return Error(500, "the change was made but could not be saved: " + error);
}

std::optional<Response> Api::Refuse(const Request& request) const {
  if (request.hostCount > 1) return Error(400, "a request names one Host");
  // Only the loopback address or localhost with this port: a page served
  // from a name that was made to point here (DNS rebinding) is refused.
  std::string port = std::to_string(m_port);
  std::string host = request.host ? Lower(*request.host) : std::string();
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return Error(403, "requests must name 127.0.0.1:" + port + " or localhost:" + port + " as their Host");
  // A page of another origin that has learnt the token is refused too; the
  // panel's own requests, and clients that are no page, pass.
  if (request.origin) {
    std::string origin = Lower(*request.origin);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
      return Error(403, "requests from another origin are refused");
  }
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
  // What the request changes comes from outside the process.
  recorder::FromOutside outside;
  if (request.body.size() > kMaxBody) return Error(413, "request bodies are limited to 1 MiB");
  // The routes answer every refusal themselves; what is caught here is what
  // no route expects (memory running out, a JSON library failure).
  try {
    return Route(request);
  } catch (const json::exception& e) {
    return Error(400, std::string("bad request: ") + e.what());
  } catch (const std::bad_alloc&) {
    return Error(500, "out of memory");
  }
}

Response Api::Route(const Request& request) const {
  Context context{request, m_call};
  std::string allow;
  for (const control::Route& route : kRoutes) {
    if (request.path != route.path) continue;
    if (!Answers(route, request.method)) {
      allow += std::string(allow.empty() ? "" : ", ") + route.method +
               (std::string_view(route.method) == "GET" ? ", HEAD" : "");
      continue;
    }
    if (route.bodyType != nullptr && (!request.contentType || MediaType(*request.contentType) != route.bodyType))
      return Error(415, request.method + " " + request.path + " takes a body of type " + route.bodyType);
    return route.answer(context);
  }
  if (allow.empty()) return Error(404, "no route " + request.path);
  Response r = Error(405, request.method + " is not allowed on " + request.path);
  r.headers.emplace_back("Allow", allow);
  return r;
}

}  // namespace handset::control
