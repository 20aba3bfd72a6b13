// The handset of this process as the control endpoint and the library's
// entry points see it: inside libhandset only.
#ifndef HANDSET_RUNNING_H
#define HANDSET_RUNNING_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers.h"

namespace handset {

// The running handset, or null; it stays valid while the pointer is held.
std::shared_ptr<Handset> RunningHandset();
// HANDSET_ERR_NOT_READY, with the C API's explanation of it for
// handset_last_error_text.
uint32_t NotRunning();
// Ends every wait on the key events registered with the keypad now, as the
// handset's stop does, and leaves the handset running: for a host that
// bounds a wait of its own. False when the handset is not running.
bool EndKeyWaits();

struct DevicePresence {
  std::string name;  // as the servers open it, UTF-8
  bool present;
};
// The four devices, in a fixed order; empty when the handset is not running.
std::vector<DevicePresence> Devices();

// Takes a device away (its opens then fail) or brings it back: a
// HANDSET_ERR_ code, with its explanation for handset_last_error_text.
uint32_t SetDevicePresent(std::string_view name, bool present);

// Sets a device's fault (std::nullopt: clears it): a HANDSET_ERR_ code,
// with its explanation for handset_last_error_text.
uint32_t SetDeviceFault(std::string_view name, const std::optional<DriverFault>& fault);
struct DeviceFault {
  std::string name;  // as the servers open it, UTF-8
  DriverFault fault;
};
// The faults set, in the devices' fixed order.
std::vector<DeviceFault> DeviceFaults();

// True when the handset saves its changes with no delay (handset_autosave
// with 0): a route that changes the registry then saves before it answers,
// so that what it acknowledges is on disk.
bool SavesAtOnce();

// Takes the text of `fresh` as the running handset's registry; false when
// the handset is not running.
bool ReplaceRegistry(const Registry& fresh);

// The handset's own start and stop, which the library's exported
// handset_start and handset_stop wrap: the library as a whole also opens and
// closes the control endpoint that HANDSET_CONTROL asks for, above this layer.
uint32_t StartHandset(const char* profile_path, char* error, size_t error_size);
void StopHandset();
// A failed start's explanation, in the caller's buffer and for
// handset_last_error_text.
void SetStartError(char* error, size_t error_size, const std::string& text);

}  // namespace handset

#endif  // HANDSET_RUNNING_H
