// The control endpoint's routes; see api.h. Each route is a row of one
// table and a function that answers it, made of the shared steps of
// request.h, so every exit is in sight. The handset is reached through its
// C API, and for what that has no call for (its state, a whole registry),
// through the running handset's C++ interface (handset_running.h).
#include "api.h"

#include "ceplatform_roots.h"
#include "handset.h"
#include "handset_running.h"
#include "recorder.h"
#include "request.h"
#include "server_calls.h"
#include "state_json.h"
#include "value_json.h"

namespace handset::control {

using nlohmann::json;

namespace {

// ---- the routes -------------------------------------------------------------

Response State(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  // One step with the C API's changes: a snapshot's load is seen whole.
  auto hold = HoldHandset();
  return Json(200, StateOf(*h));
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
  r.body = RegistryText(*h);
  return r;
}

Response PutRegistry(const Context& c) {
  if (Refused refused = QueryOnly(c.request, {})) return *refused;
  std::shared_ptr<Handset> h;
  if (Refused refused = Running(h)) return *refused;
  std::string problem;
  // The body is UTF-8, as GET /api/registry answers the text, whatever its
  // header says (a REGEDIT4 profile's own bytes are Windows-1252).
  uint32_t rc = ReplaceRegistryText(c.request.body, "registry", problem);
  if (rc == HANDSET_ERR_INVALID_PARAMETER) return Api::Error(400, problem);
  if (rc != HANDSET_OK) return Api::Error(503, "the handset is not running");
  return Saved(Json(200, {{"replaced", true}}));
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
  answer.update(TypedValue(type, data));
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
  uint32_t type = HANDSET_REG_BINARY;
  std::string data;
  if (Refused refused = ValueOfBody(body, type, data)) return *refused;
  // A string set as a string keeps an expandable string's type, as the
  // drivers' writes do.
  uint32_t rc =
      body.contains("string") ? handset_set_string(root->index, key.c_str(), name.c_str(),
                                                   body["string"].get_ref<const std::string&>().c_str())
      : body.contains("dword")
          ? handset_set_dword(root->index, key.c_str(), name.c_str(), static_cast<uint32_t>(LittleEndian(data)))
          : handset_set_value(root->index, key.c_str(), name.c_str(), type, data.data(), data.size());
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
  answer.update(TypedValue(storedType, stored));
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
  return Json(200, {{"saved", true}, {"unsavedChanges", UnsavedChanges(*h)}});
}

Response Log(const Context&) { return Api::Error(405, "the log is a stream of events: GET it as text/event-stream"); }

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

Response Api::Error(int status, const std::string& message) {
  Response r = Json(status, {{"error", message}, {"status", status}});
  return r;
}

Response Api::NotSaved(const std::string& error) {
  return Error(500, "the change was made but could not be saved: " + error);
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
