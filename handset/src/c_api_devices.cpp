// The handset's hardware through the C API: the keyboard's slide, devices
// taken away and brought back, and faults on demand.
#include "c_api.h"
#include "handset_barrier.h"
#include "running.h"

// The C functions are defined inside the namespace, whose helpers they use;
// with C linkage they are the functions handset.h declares, and HANDSET_API
// on each definition keeps them exported.
namespace handset {

extern "C" HANDSET_API uint32_t handset_slide_keyboard(int out) {
  return handset::CatchCode([&]() -> uint32_t {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
    Observe({.kind = OutsideChange::Kind::Slide, .out = out != 0});
    g_running->handset->SlideKeyboard(out != 0);
    return Succeed();
  });
}

extern "C" HANDSET_API uint32_t handset_key_registrations(void) {
  return handset::CatchCode([&]() -> uint32_t {
    std::lock_guard lock(g_mutex);
    return g_running == nullptr ? 0 : g_running->handset->RegistrationsMade();
  });
}

namespace {

// HANDSET_ERR_NOT_FOUND for a name that is none of the four devices, naming
// them: 'no device "X" (the handset has "ZVU0:", "KBD1:", "\ZVR0:" and
// "\ZVV0:")'.
uint32_t NoSuchDevice(std::string_view name) {
  std::string list;
  const std::vector<std::string>& names = DeviceNames();
  for (size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + Quoted(names[i].c_str());
  return Fail(HANDSET_ERR_NOT_FOUND,
              "no device " + Quoted(std::string(name).c_str()) + " (the handset has " + list + ")");
}

}  // namespace

uint32_t SetDevicePresent(std::string_view name, bool present) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  WString device = ceplat::FromUtf8(name);
  auto it = g_running->drivers.find(device);
  if (it == g_running->drivers.end()) return NoSuchDevice(name);
  Observe({.kind = present ? OutsideChange::Kind::Restore : OutsideChange::Kind::Remove, .device = std::string(name)});
  bool& removed = g_running->removed[device];
  if (removed == !present) return Succeed();
  if (present) {
    ceplat::RegisterStreamDriver(device, it->second);
  } else {
    ceplat::DeregisterStreamDriver(device);
  }
  removed = !present;
  return Succeed();
}

uint32_t SetDeviceFault(std::string_view name, const std::optional<DriverFault>& fault) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  auto it = g_running->drivers.find(ceplat::FromUtf8(name));
  if (it == g_running->drivers.end()) return NoSuchDevice(name);
  if (fault)
    if (std::string problem = FaultProblem(*fault); !problem.empty())
      return Fail(HANDSET_ERR_INVALID_PARAMETER, problem);
  Observe({.kind = fault ? OutsideChange::Kind::Fault : OutsideChange::Kind::ClearFault,
           .device = std::string(name),
           .fault = fault.value_or(DriverFault())});
  it->second->SetFault(fault);
  return Succeed();
}

std::string FaultProblem(const DriverFault& fault) {
  if (fault.dwError == 0 && fault.dwDelayMs == 0) return "a fault needs an error, a delay or both";
  if (fault.dwDelayMs > HANDSET_MAX_FAULT_DELAY_MS)
    return "a fault's delay is at most " + std::to_string(HANDSET_MAX_FAULT_DELAY_MS) + " ms, not " +
           std::to_string(fault.dwDelayMs);
  return {};
}

std::vector<DeviceFault> DeviceFaults() {
  std::lock_guard lock(g_mutex);
  std::vector<DeviceFault> out;
  if (g_running == nullptr) return out;
  for (const char16_t* name : kDeviceNames)
    if (std::optional<DriverFault> fault = g_running->drivers[name]->Fault())
      out.push_back({ceplat::ToUtf8(name), *fault});
  return out;
}

extern "C" HANDSET_API uint32_t handset_set_fault(const char* device, uint32_t code, uint32_t error,
                                                  uint32_t delay_ms) {
  return handset::CatchCode([&]() -> uint32_t {
    if (device == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
    return handset::SetDeviceFault(device, DriverFault{code, error, delay_ms});
  });
}

extern "C" HANDSET_API uint32_t handset_clear_fault(const char* device) {
  return handset::CatchCode([&]() -> uint32_t {
    if (device == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
    return handset::SetDeviceFault(device, std::nullopt);
  });
}

uint32_t DevicePresentByName(const char* name, bool present) {
  if (name == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
  return handset::SetDevicePresent(name, present);
}

extern "C" HANDSET_API uint32_t handset_remove_device(const char* name) {
  return handset::CatchCode([&]() -> uint32_t { return DevicePresentByName(name, false); });
}
extern "C" HANDSET_API uint32_t handset_restore_device(const char* name) {
  return handset::CatchCode([&]() -> uint32_t { return DevicePresentByName(name, true); });
}

}  // namespace handset
