// A recording's lines; see recording.h.
#include "recording.h"

#include <cstdio>
#include <cstdlib>

#include "ceplatform_roots.h"
#include "handset.h"
#include "handset_running.h"
#include "server_calls.h"
#include "value_json.h"

namespace handset::control::recording {

using nlohmann::json;

namespace {

// The type and bytes of a change's value, in the endpoint's JSON of it; false
// with the endpoint's own words.
bool ValueOfFields(const json& body, uint32_t& type, std::string& data, std::string& error) {
  uint32_t t = HANDSET_REG_BINARY;
  if (Refused refused = ValueOfBody(body, t, data)) {
    json answer = json::parse(refused->body, nullptr, false);
    error = answer.is_object() && answer.contains("error") ? answer["error"].get<std::string>() : "not a value";
    return false;
  }
  type = t;
  return true;
}

json ValueFields(uint32_t type, const std::string& data) { return TypedValue(type, data); }

struct KindRow {
  Kind kind;
  const char* name;
  const char* method;  // the route that makes the change; null for an observation
  const char* path;
};

const KindRow kKinds[] = {
    {Kind::Slide, "slide", "POST", "/api/keyboard"},
    {Kind::Remove, "remove", "POST", "/api/devices/remove"},
    {Kind::Restore, "restore", "POST", "/api/devices/restore"},
    {Kind::Fault, "fault", "POST", "/api/devices/fault"},
    {Kind::Set, "set", "PUT", "/api/registry/value"},
    {Kind::Delete, "delete", "DELETE", "/api/registry/value"},
    {Kind::DeleteKey, "delete-key", "DELETE", "/api/registry/key"},
    {Kind::Registry, "registry", "PUT", "/api/registry"},
    {Kind::Snapshot, "snapshot", "POST", "/api/snapshot"},
    {Kind::Call, "call", "POST", "/api/call"},
    {Kind::Line, "line", nullptr, nullptr},
    {Kind::Answer, "answer", nullptr, nullptr},
    {Kind::Dropped, "dropped", nullptr, nullptr},
};

const KindRow& RowOf(Kind kind) {
  for (const KindRow& row : kKinds)
    if (row.kind == kind) return row;
  return kKinds[0];
}

// Fields of an object beyond these are refused, as the routes refuse them.
bool OnlyFields(const json& body, std::initializer_list<const char*> fields, std::string& error) {
  if (!body.is_object()) {
    error = "its JSON must be an object";
    return false;
  }
  for (const auto& [name, value] : body.items()) {
    bool known = false;
    for (const char* f : fields) known = known || name == f;
    if (!known) {
      error = "unknown field '" + name + "'";
      return false;
    }
  }
  return true;
}

bool Text(const json& body, const char* field, std::string& error, bool needed = true) {
  if (!body.contains(field)) {
    if (needed) error = std::string("missing field '") + field + "'";
    return !needed;
  }
  if (!body[field].is_string()) {
    error = std::string("field '") + field + "' must be a string";
    return false;
  }
  return true;
}

bool Whole(const json& body, const char* field, std::string& error, bool needed = true) {
  if (!body.contains(field)) {
    if (needed) error = std::string("missing field '") + field + "'";
    return !needed;
  }
  if (!body[field].is_number_unsigned() && !(body[field].is_number_integer() && body[field].get<int64_t>() >= 0)) {
    error = std::string("field '") + field + "' must be a whole number";
    return false;
  }
  return true;
}

bool Device(const json& body, std::string& error) {
  if (!Text(body, "name", error)) return false;
  const std::string& name = body["name"].get_ref<const std::string&>();
  for (const std::string& d : DeviceNames())
    if (d == name) return true;
  error = "no device '" + server_calls::EscapeControls(name) + "' (the handset has " + DeviceList() + ")";
  return false;
}

bool Root(const json& body, std::string& error) {
  if (!Text(body, "root", error)) return false;
  if (handset_root_index(body["root"].get_ref<const std::string&>().c_str()) == HANDSET_ERR_BAD_ROOT) {
    error = "unknown root '" + server_calls::EscapeControls(body["root"].get<std::string>()) +
            "' (HKLM, HKCU, HKCR or HKU)";
    return false;
  }
  return true;
}

bool CheckBody(Kind kind, const json& body, std::string& error) {
  switch (kind) {
    case Kind::Slide:
      if (!OnlyFields(body, {"out"}, error)) return false;
      if (!body.contains("out") || !body["out"].is_boolean()) return error = "field 'out' must be true or false", false;
      return true;
    case Kind::Remove:
    case Kind::Restore: return OnlyFields(body, {"name"}, error) && Device(body, error);
    case Kind::Fault: {
      if (!OnlyFields(body, {"name", "error", "code", "delayMs", "clear"}, error) || !Device(body, error)) return false;
      if (body.contains("clear")) {
        if (body.size() != 2 || body["clear"] != true)
          return error = "a fault is cleared with 'clear': true alone", false;
        return true;
      }
      if (!Whole(body, "error", error, false) || !Whole(body, "code", error, false) ||
          !Whole(body, "delayMs", error, false))
        return false;
      DriverFault f{body.value("code", 0u), body.value("error", 0u), body.value("delayMs", 0u)};
      error = FaultProblem(f);
      return error.empty();
    }
    case Kind::Set: {
      if (!Root(body, error) || !Text(body, "key", error) || !Text(body, "name", error)) return false;
      json value = body;
      for (const char* f : {"root", "key", "name"}) value.erase(f);
      uint32_t type = 0;
      std::string data;
      return ValueOfFields(value, type, data, error);
    }
    case Kind::Delete:
      return OnlyFields(body, {"root", "key", "name"}, error) && Root(body, error) && Text(body, "key", error) &&
             Text(body, "name", error);
    case Kind::DeleteKey:
      return OnlyFields(body, {"root", "key"}, error) && Root(body, error) && Text(body, "key", error);
    case Kind::Registry: {
      if (!body.is_string()) return error = "its JSON must be the registry's .reg text as a string", false;
      return CheckRegistryText(body.get_ref<const std::string&>(), "registry", error);
    }
    case Kind::Snapshot: {
      if (!body.is_string()) return error = "its JSON must be the snapshot's text as a string", false;
      char problem[1024] = "";
      if (handset_check_snapshot(body.get_ref<const std::string&>().c_str(), "snapshot", 1, problem, sizeof(problem)) !=
          HANDSET_OK)
        return error = problem, false;
      return true;
    }
    case Kind::Call: {
      if (!OnlyFields(body, {"id", "server", "method", "args"}, error) || !Whole(body, "id", error) ||
          !Text(body, "server", error) || !Text(body, "method", error))
        return false;
      server_calls::Server server;
      if (!server_calls::ParseServer(body["server"].get<std::string>(), server))
        return error = "unknown server '" + server_calls::EscapeControls(body["server"].get<std::string>()) +
                       "' (quillonlink or hivegate)",
               false;
      const server_calls::MethodInfo* method = server_calls::FindMethod(server, body["method"].get<std::string>());
      if (method == nullptr)
        return error = "unknown method '" + server_calls::EscapeControls(body["method"].get<std::string>()) + "' of " +
                       server_calls::InterfaceName(server),
               false;
      std::vector<std::string> args;
      if (body.contains("args")) {
        if (!body["args"].is_array()) return error = "field 'args' must be an array", false;
        for (const json& a : body["args"]) {
          if (!a.is_string()) return error = "each of 'args' must be a string", false;
          args.push_back(a.get<std::string>());
        }
      }
      try {
        server_calls::ParseArguments(*method, args);
      } catch (const server_calls::CallError& e) {
        return error = e.what(), false;
      }
      return true;
    }
    case Kind::Line:
      if (!OnlyFields(body, {"thread", "server", "text"}, error) || !Whole(body, "thread", error) ||
          !Text(body, "server", error) || !Text(body, "text", error))
        return false;
      if (body["thread"].get<uint64_t>() == 0) return error = "threads are numbered from 1", false;
      return true;
    case Kind::Answer: return body.is_object() && Whole(body, "id", error);
    case Kind::Dropped: return OnlyFields(body, {"lines"}, error) && Whole(body, "lines", error);
  }
  return false;
}

std::string RootShort(uint32_t index) {
  const char* name = handset_root_name(index, 1);
  return name ? name : std::to_string(index);
}

}  // namespace

const char* KindName(Kind kind) { return RowOf(kind).name; }
bool IsChange(Kind kind) { return RowOf(kind).method != nullptr; }

std::string Format(double seconds, Kind kind, const json& body) {
  char time[32];
  std::snprintf(time, sizeof(time), "%.6f", seconds);
  return std::string(time) + " " + KindName(kind) + " " + body.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Parse(std::string_view line, Event& event, std::string& error) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return error = "an event is 'SECONDS KIND JSON'", false;
  std::string seconds(line.substr(0, space));
  char* end = nullptr;
  event.seconds = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != 0 || !(event.seconds >= 0) || seconds[0] < '0' || seconds[0] > '9')
    return error = "an event begins with its time in seconds since the start, not '" +
                   server_calls::EscapeControls(seconds) + "'",
           false;
  line.remove_prefix(space + 1);
  space = line.find(' ');
  std::string_view kindName = line.substr(0, space);
  const KindRow* row = nullptr;
  for (const KindRow& r : kKinds)
    if (kindName == r.name) row = &r;
  if (row == nullptr) {
    std::string kinds;
    for (const KindRow& r : kKinds) kinds += (kinds.empty() ? "" : ", ") + std::string(r.name);
    return error = "no event '" + server_calls::EscapeControls(std::string(kindName)) + "' (" + kinds + ")", false;
  }
  event.kind = row->kind;
  if (space == std::string_view::npos) return error = std::string(row->name) + " needs its JSON", false;
  event.body = json::parse(line.substr(space + 1), nullptr, false);
  if (event.body.is_discarded()) return error = std::string("the JSON of ") + row->name + " is not valid", false;
  if (!CheckBody(event.kind, event.body, error)) {
    error = std::string(row->name) + ": " + error;
    return false;
  }
  return true;
}

Event ChangeEvent(const OutsideChange& c) {
  using K = OutsideChange::Kind;
  Event e;
  switch (c.kind) {
    case K::Slide: e.kind = Kind::Slide, e.body = {{"out", c.out}}; break;
    case K::Remove: e.kind = Kind::Remove, e.body = {{"name", c.device}}; break;
    case K::Restore: e.kind = Kind::Restore, e.body = {{"name", c.device}}; break;
    case K::Fault:
      e.kind = Kind::Fault;
      e.body = {
          {"name", c.device}, {"code", c.fault.dwCode}, {"error", c.fault.dwError}, {"delayMs", c.fault.dwDelayMs}};
      break;
    case K::ClearFault: e.kind = Kind::Fault, e.body = {{"name", c.device}, {"clear", true}}; break;
    case K::SetDword:
    case K::SetString:
    case K::SetValue: {
      e.kind = Kind::Set;
      e.body = {{"root", RootShort(c.root)}, {"key", c.key}, {"name", c.name}};
      if (c.kind == K::SetDword) {
        e.body["dword"] = c.number;
      } else if (c.kind == K::SetString) {
        e.body["string"] = c.text;
      } else {
        // "string" would keep an expandable string's type; a REG_SZ set as
        // a type goes as its bytes.
        json value = ValueFields(c.type, c.data);
        if (c.type == HANDSET_REG_SZ) value = ValueFields(HANDSET_REG_BINARY, c.data), value["type"] = "REG_SZ";
        if (!value.contains("hex")) value.erase("type");
        e.body.update(value);
      }
      break;
    }
    case K::DeleteValue:
      e.kind = Kind::Delete, e.body = {{"root", RootShort(c.root)}, {"key", c.key}, {"name", c.name}};
      break;
    case K::DeleteKey: e.kind = Kind::DeleteKey, e.body = {{"root", RootShort(c.root)}, {"key", c.key}}; break;
    case K::Registry: e.kind = Kind::Registry, e.body = c.text; break;
    case K::Snapshot: e.kind = Kind::Snapshot, e.body = c.text; break;
  }
  return e;
}

Request RequestOf(const Event& event) {
  const KindRow& row = RowOf(event.kind);
  Request r;
  r.method = row.method ? row.method : "";
  r.path = row.path ? row.path : "";
  if (event.kind == Kind::Delete || event.kind == Kind::DeleteKey) {
    for (const auto& [name, value] : event.body.items()) r.query.emplace_back(name, value.get<std::string>());
  } else if (event.kind == Kind::Registry) {
    r.contentType = "text/plain";
    r.body = event.body.get<std::string>();
  } else if (event.kind == Kind::Snapshot) {
    r.contentType = "application/json";
    r.body = json{{"load", event.body}}.dump();
  } else {
    json body = event.body;
    if (event.kind == Kind::Call) body.erase("id");
    r.contentType = "application/json";
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return r;
}

}  // namespace handset::control::recording

extern "C" const char* handset_recording_format(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    namespace rec = handset::control::recording;
    static const std::string text = [] {
      nlohmann::json hosts = nlohmann::json::array();
      for (const char* h : rec::kHosts) hosts.push_back(h);
      return nlohmann::json{{"header", rec::kHeader}, {"version", rec::kVersion}, {"hosts", hosts}}.dump();
    }();
    return text.c_str();
  });
}

extern "C" const char* handset_recording_event(const char* line, char* error, size_t error_size) {
  return handset::Catch<const char*>(nullptr, error, error_size, [&]() -> const char* {
    namespace rec = handset::control::recording;
    using nlohmann::json;
    static thread_local std::string text;
    rec::Event event;
    std::string problem;
    if (line == nullptr || !rec::Parse(line, event, problem)) {
      handset::SetStartError(error, error_size, line == nullptr ? "no line given" : problem);
      return nullptr;
    }
    json out = {{"seconds", event.seconds},
                {"kind", rec::KindName(event.kind)},
                {"change", rec::IsChange(event.kind)},
                {"body", event.body}};
    if (rec::IsChange(event.kind)) {
      handset::control::Request r = rec::RequestOf(event);
      std::string target = r.path;
      for (size_t i = 0; i < r.query.size(); ++i)
        target += (i == 0 ? "?" : "&") + handset::control::EscapeQueryText(r.query[i].first) + "=" +
                  handset::control::EscapeQueryText(r.query[i].second);
      out["request"] = {
          {"method", r.method}, {"target", target}, {"contentType", r.contentType.value_or("")}, {"body", r.body}};
    }
    handset::SetStartError(error, error_size, "");
    text = out.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.c_str();
  });
}
