// The handset as the state route and the panel's first paint show it:
// its state, its keys with their values, and the method table.
#ifndef HANDSET_CONTROL_STATE_JSON_H
#define HANDSET_CONTROL_STATE_JSON_H

#include <optional>

#include <nlohmann/json.hpp>

#include "handset_running.h"

namespace handset::control {

// A device's fault as the state shows it.
nlohmann::json FaultJson(const DriverFault& fault);
// GET /api/state's answer.
nlohmann::json StateOf(const Handset& h);
// The running handset's state as GET /api/state answers it; nothing when
// it is not running.
std::optional<nlohmann::json> RunningState();
// GET /api/registry/keys's answer.
nlohmann::json KeysOf(const Handset& h);
// GET /api/methods's answer: the C API's one table, built once.
const nlohmann::json& MethodsJson();

}  // namespace handset::control

#endif  // HANDSET_CONTROL_STATE_JSON_H
