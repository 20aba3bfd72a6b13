// The handset's start and stop: its drivers registered with the platform
// over one registry, and at the stop the waits ended, the drivers removed
// and the servers' modules closed.
#include <thread>

#include "atomic_file.h"
#include "c_api.h"
#include "ceplatform_ext.h"
#include "ceplatform_inproc.h"
#include "class_store.h"
#include "handset_barrier.h"
#include "profile_text.h"
#include "running.h"
#include "zvdriver.h"

// The C functions are defined inside the namespace, whose helpers they use;
// with C linkage they are the functions handset.h declares, and HANDSET_API
// on each definition keeps them exported.
namespace handset {

extern const char kDefaultProfile[];

const char16_t* const kDeviceNames[4] = {ZVU_DEVICE_NAME, KBD_DEVICE_NAME, ZVR_DEVICE_NAME, ZVV_DEVICE_NAME};

// Recursive, so that a step of several calls of this API holds it
// throughout (HoldHandset).
std::recursive_mutex g_mutex;
Running* g_running = nullptr;

namespace {

// What the last stop left of the servers: empty, or the modules still in
// use, for handset_stop_checked.
std::mutex g_stopReportMutex;
std::string g_stopReport;

// How long a stop that ended running waits gives their threads to leave the
// servers' code before it closes the modules they ran in; and the time it
// waits after the last of their objects went.
constexpr std::chrono::milliseconds kEndedWaitsLimit{2000};
constexpr std::chrono::milliseconds kEndedWaitsGrace{50};

// At a stop, the servers' modules go, so that the next handset of the
// process starts from freshly loaded ones. A stop that ended registrations
// of the keypad, whose callers may be waiting or about to wait, first lets
// those threads return from the servers and release what they hold. A module whose objects live on stays loaded, with
// its state, and is reported.
void ReleaseServerModules(unsigned endedRegistrations) {
  if (endedRegistrations != 0) {
    auto deadline = std::chrono::steady_clock::now() + kEndedWaitsLimit;
    bool waited = false;
    while (!ceplat::ModulesInUse().empty() && std::chrono::steady_clock::now() < deadline) {
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The last release seen may not have returned yet.
    if (waited) std::this_thread::sleep_for(kEndedWaitsGrace);
  }
  std::vector<ceplat::LoadedServer> inUse = ceplat::FreeAllLibraries();
  // An event a closed module left open belongs to no handset now.
  if (inUse.empty()) ceplat::ForgetEventNames();
  std::string report;
  for (const ceplat::LoadedServer& m : inUse)
    report += (report.empty() ? "" : ", ") + ceplat::ToUtf8(m.module) + " (" + m.file + ")";
  if (!report.empty())
    report = "objects of " + report + " are still alive: the module stays loaded, with its state, for the next handset";
  std::lock_guard lock(g_stopReportMutex);
  g_stopReport = std::move(report);
}

// Reads a whole profile; on failure returns the platform error code with a
// one-line explanation.
DWORD ReadProfile(const char* path, std::string& bytes, std::string& error) {
  bool missing = false;
  if (ReadWholeFile(path, bytes, missing, error)) return ERROR_SUCCESS;
  return missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

uint32_t StartLocked(const char* profile_path, char* error, size_t error_size) {
  std::lock_guard lock(g_mutex);
  if (g_running != nullptr) {
    SetError(error, error_size, "the handset is already running");
    return HANDSET_ERR_ALREADY_EXISTS;
  }
  std::string bytes, problem;
  if (profile_path != nullptr) {
    DWORD read = ReadProfile(profile_path, bytes, problem);
    if (read != ERROR_SUCCESS) {
      SetError(error, error_size, problem);
      return read;
    }
  }
  uint64_t size = bytes.size(), hash = 0;
  Registry registry;
  if (!Registry::ParseOwned(profile_path ? std::move(bytes) : std::string(kDefaultProfile),
                            profile_path ? profile_path : "default profile", registry, problem, &hash)) {
    SetError(error, error_size, problem);
    return HANDSET_ERR_INVALID_PARAMETER;
  }
  auto running = std::make_unique<Running>();
  running->handset = std::make_shared<Handset>(registry);
  if (profile_path != nullptr)
    running->saves->seen = SeenNow(profile_path, size, hash, running->handset->registry.Base());
  const std::shared_ptr<Handset>& h = running->handset;
  // Each driver behind the one that answers faults on demand.
  running->drivers[ZVU_DEVICE_NAME] = std::make_shared<FaultableDriver>(MakeUtilityDriver(h));
  running->drivers[KBD_DEVICE_NAME] = std::make_shared<FaultableDriver>(MakeKeypadDriver(h));
  running->drivers[ZVR_DEVICE_NAME] = std::make_shared<FaultableDriver>(MakeRegistryDriver(h));
  running->drivers[ZVV_DEVICE_NAME] = std::make_shared<FaultableDriver>(MakeVersionDriver(h));
  // A start that fails, however (a device another start holds, memory run
  // out), leaves none of its devices registered.
  size_t registered = 0;
  auto deregister = [&registered] {
    for (size_t i = 0; i < registered; ++i) ceplat::DeregisterStreamDriver(kDeviceNames[i]);
  };
  try {
    for (const char16_t* name : kDeviceNames) {
      if (!ceplat::RegisterStreamDriver(name, running->drivers[name])) {
        deregister();
        SetError(error, error_size, "device " + ceplat::ToUtf8(name) + " is registered already");
        return HANDSET_ERR_ALREADY_EXISTS;
      }
      ++registered;
    }
    // From now on CoCreateInstance finds the servers by the class keys of
    // this registry.
    InstallClassStore();
  } catch (...) {
    deregister();
    throw;
  }
  g_running = running.release();
  return Succeed();
}

}  // namespace

uint32_t NotRunning() { return Fail(HANDSET_ERR_NOT_READY, kNotRunning); }

bool EndKeyWaits() {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return false;
  g_running->handset->EndWaits();
  return true;
}

std::shared_ptr<Handset> RunningHandset() {
  std::lock_guard lock(g_mutex);
  return g_running == nullptr ? nullptr : g_running->handset;
}

std::vector<DevicePresence> Devices() {
  std::lock_guard lock(g_mutex);
  std::vector<DevicePresence> out;
  if (g_running == nullptr) return out;
  for (const char16_t* name : kDeviceNames) out.push_back({ceplat::ToUtf8(name), !g_running->removed[name]});
  return out;
}

bool ReplaceRegistry(const Registry& fresh) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return false;
  g_running->handset->registry.Replace(fresh);
  if (Observed()) Observe({.kind = OutsideChange::Kind::Registry, .text = fresh.ToUtf8Text()});
  return true;
}

std::unique_lock<std::recursive_mutex> HoldHandset() { return std::unique_lock(g_mutex); }

std::string DeviceList() {
  std::string out;
  for (const std::string& d : DeviceNames()) out += (out.empty() ? "" : ", ") + d;
  return out;
}

const std::vector<std::string>& DeviceNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char16_t* name : kDeviceNames) out.push_back(ceplat::ToUtf8(name));
    return out;
  }();
  return names;
}

void SetStartError(char* error, size_t error_size, const std::string& text) { SetError(error, error_size, text); }

uint32_t StartHandset(const char* profile_path, char* error, size_t error_size) {
  return StartLocked(profile_path, error, error_size);
}

void StopHandset() {
  // The saver saves through the C API, which takes the handset's lock.
  StopAutoSave();
  unsigned endedRegistrations = 0;
  {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return;
    for (const char16_t* name : kDeviceNames)
      if (!g_running->removed[name]) ceplat::DeregisterStreamDriver(name);
    endedRegistrations = g_running->handset->Shutdown();
    // The drivers, and the handset they share, go once the last device
    // handle to them is closed.
    delete g_running;
    g_running = nullptr;
  }
  ReleaseServerModules(endedRegistrations);
}

extern "C" HANDSET_API uint32_t handset_stop_checked(char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    handset_stop();
    std::string report;
    {
      std::lock_guard lock(g_stopReportMutex);
      report = g_stopReport;
    }
    if (report.empty()) return Succeed();
    SetError(error, error_size, report);
    return HANDSET_ERR_BUSY;
  });
}

extern "C" HANDSET_API int handset_running(void) {
  return handset::Catch<int>(0, [&]() -> int {
    std::lock_guard lock(g_mutex);
    return g_running != nullptr;
  });
}

}  // namespace handset
