// The handset of this process as the control endpoint sees it: inside
// libhandset only.
#ifndef HANDSET_RUNNING_H
#define HANDSET_RUNNING_H

#include <memory>
#include <string>
#include <vector>

#include "drivers.h"

namespace handset {

// The running handset, or null; it stays valid while the pointer is held.
std::shared_ptr<Handset> RunningHandset();

struct DevicePresence {
  std::string name;  // as the servers open it, UTF-8
  bool present;
};
// The four devices, in a fixed order; empty when the handset is not running.
std::vector<DevicePresence> Devices();

// Takes the text of `fresh` as the running handset's registry; false when
// the handset is not running.
bool ReplaceRegistry(const Registry& fresh);

// The control endpoint's part in starting and stopping the handset, for
// HANDSET_CONTROL: set by the endpoint's own code where it is built.
struct ControlHooks {
  // After a successful start: 0, or an error code with `error` filled.
  uint32_t (*started)(std::string& error) = nullptr;
  // Before the handset stops.
  void (*stopping)() = nullptr;
};
void SetControlHooks(const ControlHooks& hooks);

}  // namespace handset

#endif  // HANDSET_RUNNING_H
