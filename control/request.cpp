// The steps of a request the routes share; see request.h.
#include "request.h"

#include "handset.h"
#include "handset_running.h"

namespace handset::control {

using nlohmann::json;

namespace {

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

// A key's path and a value's name are at most this long, so that any
// value PUT sets can be read back with GET, whose query holds both.
constexpr size_t kMaxName = 8192;

}  // namespace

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

Refused Refuse(int status, const std::string& message) { return Api::Error(status, message); }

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

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace handset::control
