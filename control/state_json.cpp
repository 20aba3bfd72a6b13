// The handset's state, keys and methods as JSON, and the C functions that
// answer the state and the methods to scripts; see state_json.h.
#include "state_json.h"

#include "ceplatform_roots.h"
#include "ceplatform_text.h"
#include "handset.h"
#include "handset_running.h"
#include "server_calls.h"
#include "value_json.h"

namespace handset::control {

using nlohmann::json;

namespace {

const DWORD kHKLM = 0x80000002, kHKCU = 0x80000001;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The call library's method table with the value types that have a JSON
// field of their own, in the one table's order, for the panel's and
// scripts' forms.
json MethodTable() {
  json out = server_calls::MethodTableJson();
  json fields = json::array();
  for (const ValueField& f : kValueFields)
    fields.push_back(
        {{"type", f.type}, {"typeName", f.typeName}, {"field", f.field}, {"option", f.option}, {"word", f.word}});
  out["valueFields"] = fields;
  return out;
}

}  // namespace

json FaultJson(const DriverFault& fault) {
  return {{"code", fault.dwCode}, {"error", fault.dwError}, {"delayMs", fault.dwDelayMs}};
}

json StateOf(const Handset& h) {
  json state;
  DWORD slide = 0;
  ReadDword(h, kHKLM, HS_KEY_KEYPAD, u"IsSlideOut", slide);
  state["keyboard"] = {{"out", slide != 0}};
  state["sensors"] = ValuesOf(h, kHKLM, HS_KEY_SENSORS);
  json info = json::object();
  for (const char16_t* name : {u"DeviceType", u"CustomerType", u"HasDualSpeaker"}) {
    DWORD v = 0;
    if (ReadDword(h, kHKLM, u"Software\\Zorvane\\APP_CUST", name, v)) info[ceplat::ToUtf8(name)] = v;
  }
  DWORD hasKeyboard = 0;
  if (ReadDword(h, kHKCU, u"Software\\Microsoft\\Shell", u"HasKeyboard", hasKeyboard))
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
  state["versions"] = ValuesOf(h, kHKLM, HS_KEY_VERSIONS);
  json launches = ValuesOf(h, kHKCU, HS_KEY_LAUNCHES);
  json apps = json::array();
  // In the registry's order.
  for (const RegistryValue& v : KeyValues(h, kHKLM, HS_KEY_APPLICATIONS)) {
    std::string name = ceplat::ToUtf8(v.name);
    json count = launches.contains(name) && launches[name].is_number() ? launches[name] : json(0);
    apps.push_back({{"name", name}, {"path", ValueJson(v)}, {"launches", count}});
  }
  state["applications"] = apps;
  state["launches"] = launches;
  json registrations = json::array();
  for (const auto& [id, event] : KeyRegistrations(h))
    registrations.push_back({{"notifyId", id}, {"event", ceplat::ToUtf8(event)}});
  state["keyNotifications"] = {{"made", KeyRegistrationsMade(h)}, {"held", registrations}};
  state["unsavedChanges"] = UnsavedChanges(h);
  SaveHealth saves = SaveState();
  json save = {{"profile", saves.profile}, {"failing", saves.failures != 0}};
  if (saves.failures != 0) save.update({{"reason", saves.reason}, {"since", saves.sinceMs}, {"tries", saves.failures}});
  state["save"] = save;
  return state;
}

// Every key with its values, as the handset's reader reads the text:
//   {"keys": [{"root": "HKLM", "path": "…", "name": "HKEY_LOCAL_MACHINE\\…",
//              "values": [{"name", "type", and the value's field}]}]}
json KeysOf(const Handset& h) {
  json keys = json::array();
  for (const RegistryKey& key : RegistryKeys(h)) {
    const ceplat::RegistryRoot* root = ceplat::RegistryRootByKey(key.root);
    std::string path = ceplat::ToUtf8(key.path);
    json values = json::array();
    for (const RegistryValue& v : key.values) {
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

std::optional<json> RunningState() {
  std::shared_ptr<Handset> h = RunningHandset();
  if (!h) return std::nullopt;
  return StateOf(*h);
}

// Both interfaces' methods, for a form that calls them, and the registry's
// roots, for the forms that name one: the C API's one table of them, built
// once (both tables are fixed).
const json& MethodsJson() {
  static const json methods = json::parse(handset_methods_json());
  return methods;
}

}  // namespace handset::control

extern "C" const char* handset_methods_json(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static const std::string table = handset::control::Dump(handset::control::MethodTable());
    return table.c_str();
  });
}

extern "C" const char* handset_state_json(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    std::optional<nlohmann::json> state = handset::control::RunningState();
    if (!state) return nullptr;
    text = handset::control::Dump(*state);
    return text.c_str();
  });
}
