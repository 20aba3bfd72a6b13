// The C API of the simulated handset.
#include "handset.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "atomic_file.h"
#include "ceplatform_ext.h"
#include "ceplatform_inproc.h"
#include "ceplatform_roots.h"
#include "class_store.h"
#include "drivers.h"
#include "profile_text.h"
#include "running.h"
#include "zvdriver.h"

namespace handset {
extern const char kDefaultProfile[];
}

using namespace handset;

namespace {

const char16_t* const kDeviceNames[] = {ZVU_DEVICE_NAME, KBD_DEVICE_NAME, ZVR_DEVICE_NAME, ZVV_DEVICE_NAME};

// A profile as this handset last read or wrote it. A save that finds the
// file so (the same path, size, modification time and hash of its bytes)
// need not read it again as a registry: see handset_save.
struct ProfileSeen {
  std::string path;  // empty: none
  uint64_t size = 0;
  std::filesystem::file_time_type modified;
  uint64_t hash = 0;
  uint64_t base = 0;  // the registry's Base() that the file is
};

// Where the profile at `path` is now, with the hash of the bytes just read
// from it or written to it.
ProfileSeen SeenNow(const std::string& path, uint64_t size, uint64_t hash, uint64_t base) {
  std::error_code failed;
  ProfileSeen seen{path, size, std::filesystem::last_write_time(path, failed), hash, base};
  if (failed) seen.path.clear();
  return seen;
}

bool SameAsSeen(const ProfileSeen& seen, const std::string& path, std::string_view bytes, uint64_t base) {
  if (seen.path.empty() || seen.path != path || seen.base != base || seen.size != bytes.size()) return false;
  std::error_code failed;
  if (std::filesystem::last_write_time(path, failed) != seen.modified || failed) return false;
  return ProfileHash(bytes) == seen.hash;
}

// The saves of one running handset, one at a time, and the profile as they
// (or its start) left it.
struct Saves {
  std::mutex mutex;
  ProfileSeen seen;
  // The saves that failed in a row, the reason of the last and when the
  // first of them failed; none once a save succeeds. Under a mutex of their
  // own, so that asking never waits for a save.
  std::mutex statusMutex;
  uint32_t failures = 0;
  std::string failure;
  std::chrono::system_clock::time_point failingSince;
};

struct Running {
  std::shared_ptr<Handset> handset;
  std::map<WString, std::shared_ptr<FaultableDriver>> drivers;
  std::map<WString, bool> removed;
  std::shared_ptr<Saves> saves = std::make_shared<Saves>();
};

// Recursive, so that a step of several calls of this API holds it
// throughout (HoldHandset).
std::recursive_mutex g_mutex;
Running* g_running = nullptr;

// The named codes are the platform's own error values.
static_assert(HANDSET_ERR_NOT_FOUND == ERROR_FILE_NOT_FOUND && HANDSET_ERR_ACCESS_DENIED == ERROR_ACCESS_DENIED &&
              HANDSET_ERR_NOT_READY == ERROR_NOT_READY && HANDSET_ERR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER &&
              HANDSET_ERR_INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER &&
              HANDSET_ERR_ALREADY_EXISTS == ERROR_ALREADY_EXISTS);
static_assert(HANDSET_ERR_NOT_FOUND == kRegNotFound && HANDSET_ERR_BAD_ROOT == kRegBadRoot &&
              HANDSET_ERR_INVALID_PARAMETER == kRegBadText && HANDSET_ERR_TYPE_MISMATCH == kRegTypeMismatch &&
              HANDSET_ERR_ACCESS_DENIED == kRegAccessDenied);
// The value types are the platform's numbers.
static_assert(HANDSET_REG_SZ == static_cast<uint32_t>(Registry::Type::String) &&
              HANDSET_REG_EXPAND_SZ == static_cast<uint32_t>(Registry::Type::ExpandString) &&
              HANDSET_REG_BINARY == static_cast<uint32_t>(Registry::Type::Binary) &&
              HANDSET_REG_DWORD == static_cast<uint32_t>(Registry::Type::Dword) &&
              HANDSET_REG_DWORD_BIG_ENDIAN == static_cast<uint32_t>(Registry::Type::DwordBigEndian) &&
              HANDSET_REG_MULTI_SZ == static_cast<uint32_t>(Registry::Type::MultiString) &&
              HANDSET_REG_QWORD == static_cast<uint32_t>(Registry::Type::Qword));

// The explanation of this thread's last failed call.
thread_local std::string t_lastError;

void SetError(char* error, size_t size, const std::string& text) {
  t_lastError = text;
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", text.c_str());
}

// A failure with its one-line explanation, kept for handset_last_error_text.
uint32_t Fail(uint32_t code, const std::string& text) {
  t_lastError = text;
  return code;
}

uint32_t Succeed() {
  t_lastError.clear();
  return HANDSET_OK;
}

const char* const kNotRunning = "the handset is not running (handset_start first)";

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

// The profile a handset saves to on its own, and the thread that does it. A
// change is saved once the changes have been quiet for the delay, and at
// the latest once the first change not saved yet has waited the maximum
// delay, so that a steady stream of changes is saved too. A failed save is
// tried again, each time after a longer pause, until one succeeds or the
// saver stops; its first failure, a new reason and the recovery are each
// said once on standard error. Requests that answer only once their change
// is on disk (a delay of 0) wait here without holding a thread, all of them
// for the one save that starts after their change. The pointer is guarded by
// g_autosaveMutex, never held while saving; the saver only reads its own
// settings.
struct AutoSave {
  std::string path;
  uint32_t delayMs = 0, maxDelayMs = 0;
  std::mutex mutex;
  std::condition_variable wake, idle;
  bool stop = false;
  // A save waiting for another process's lock gives up: the saver stops,
  // or the endpoint whose requests wait for it closes.
  std::atomic<bool> giveUp{false};
  bool saving = false;                     // a save (and its answers) under way
  std::vector<handset::SaveDone> waiting;  // for the next save to start
  std::thread thread;
};
// Never destroyed: a host that ends without handset_stop leaves the saver
// running to the process's end, rather than a thread object destroyed at
// exit while it runs (which ends the program).
std::mutex& g_autosaveMutex = *new std::mutex;
std::shared_ptr<AutoSave>& g_autosave = *new std::shared_ptr<AutoSave>;

// How often the saver looks for changes: the delays' granularity.
constexpr std::chrono::milliseconds kAutoSaveTick{10};
// The longest maximum delay by default; a longer quiet delay is its own.
constexpr uint32_t kDefaultMaxDelayMs = 1000;
// The save of a change that has waited this much less than the maximum
// delay starts then, so that one taking no longer is on disk within it.
constexpr std::chrono::milliseconds kSaveAllowance{100};
// The pauses between the tries of a failing save: doubled each time.
constexpr std::chrono::milliseconds kFirstRetry{100}, kLongestRetry{5000};

const char* const kSavesEnding = "the handset is ending before the change could be saved; it is saved at the end";

// Answers the requests that wait for a save that will not come.
void Abandon(std::vector<handset::SaveDone>& waiting) {
  for (handset::SaveDone& done : waiting) done(false, kSavesEnding);
  waiting.clear();
}

void StopAutoSave() {
  std::shared_ptr<AutoSave> saver;
  {
    std::lock_guard lock(g_autosaveMutex);
    saver.swap(g_autosave);
  }
  if (!saver) return;
  {
    std::lock_guard lock(saver->mutex);
    saver->stop = true;
    saver->giveUp = true;
  }
  saver->wake.notify_all();
  if (saver->thread.joinable()) saver->thread.join();
  std::vector<handset::SaveDone> waiting;
  {
    std::lock_guard lock(saver->mutex);
    waiting.swap(saver->waiting);
  }
  Abandon(waiting);
}

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

// The explanation of a registry driver's error for one value, or with no
// name for one key.
uint32_t RegistryResult(DWORD error, uint32_t root, const char* key, const char* name) {
  std::string where = std::string(ceplat::RegistryRootByIndex(root)->name) + (*key ? "\\" : "") + key;
  if (name != nullptr) where += " value " + Quoted(name);
  else where = "key " + where;
  switch (error) {
    case kRegOk: return Succeed();
    case kRegNotFound: return Fail(HANDSET_ERR_NOT_FOUND, "no " + where);
    case kRegAccessDenied: return Fail(HANDSET_ERR_ACCESS_DENIED, "a root key cannot be deleted: " + where);
    case kRegBadRoot: return Fail(HANDSET_ERR_BAD_ROOT, "not a registry root: " + where);
    case kRegBadText:
      return Fail(HANDSET_ERR_INVALID_PARAMETER,
                  "a name or text a profile cannot hold (a control character, a broken surrogate, or in a REGEDIT4 "
                  "profile a character outside Windows-1252): " +
                      where);
    case kRegTypeMismatch: return Fail(HANDSET_ERR_TYPE_MISMATCH, where + " is of another type");
  }
  return Fail(error, "error " + std::to_string(error) + " for " + where);
}

// Reads a whole profile; on failure returns the platform error code with a
// one-line explanation.
DWORD ReadProfile(const char* path, std::string& bytes, std::string& error) {
  bool missing = false;
  if (ReadWholeFile(path, bytes, missing, error)) return ERROR_SUCCESS;
  return missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

}  // namespace

extern "C" const char* handset_last_error_text(void) { return t_lastError.c_str(); }

extern "C" const char* handset_error_name(uint32_t code) {
  switch (code) {
    case HANDSET_OK: return "HANDSET_OK";
    case HANDSET_ERR_NOT_FOUND: return "HANDSET_ERR_NOT_FOUND";
    case HANDSET_ERR_ACCESS_DENIED: return "HANDSET_ERR_ACCESS_DENIED";
    case HANDSET_ERR_BAD_ROOT: return "HANDSET_ERR_BAD_ROOT";
    case HANDSET_ERR_NOT_READY: return "HANDSET_ERR_NOT_READY";
    case HANDSET_ERR_INVALID_PARAMETER: return "HANDSET_ERR_INVALID_PARAMETER";
    case HANDSET_ERR_INSUFFICIENT_BUFFER: return "HANDSET_ERR_INSUFFICIENT_BUFFER";
    case HANDSET_ERR_BUSY: return "HANDSET_ERR_BUSY";
    case HANDSET_ERR_ALREADY_EXISTS: return "HANDSET_ERR_ALREADY_EXISTS";
    case HANDSET_ERR_TYPE_MISMATCH: return "HANDSET_ERR_TYPE_MISMATCH";
  }
  return "HANDSET_ERR_UNKNOWN";
}

namespace {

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
  for (const char16_t* name : kDeviceNames) {
    if (!ceplat::RegisterStreamDriver(name, running->drivers[name])) {
      for (const char16_t* registered : kDeviceNames) {
        if (registered == name) break;
        ceplat::DeregisterStreamDriver(registered);
      }
      SetError(error, error_size, "device " + ceplat::ToUtf8(name) + " is registered already");
      return HANDSET_ERR_ALREADY_EXISTS;
    }
  }
  g_running = running.release();
  // From now on CoCreateInstance finds the servers by the class keys of this
  // registry.
  InstallClassStore();
  return Succeed();
}

}  // namespace

namespace handset {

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

}  // namespace handset

extern "C" uint32_t handset_stop_checked(char* error, size_t error_size) {
  handset_stop();
  std::string report;
  {
    std::lock_guard lock(g_stopReportMutex);
    report = g_stopReport;
  }
  if (report.empty()) return Succeed();
  SetError(error, error_size, report);
  return HANDSET_ERR_BUSY;
}

extern "C" int handset_running(void) {
  std::lock_guard lock(g_mutex);
  return g_running != nullptr;
}

namespace {

// A save given up (the handset ending while it waited for another's lock)
// is no failure of the profile's: nothing is counted or said.
constexpr uint32_t kSaveGivenUp = HANDSET_ERR_NOT_READY;

// handset_save, which gives up waiting for another process's lock once
// `giveUp` is set.
uint32_t SaveProfile(const char* path, char* error, size_t error_size, const std::atomic<bool>* giveUp) {
  std::shared_ptr<Handset> handset;
  std::shared_ptr<Saves> saves;
  {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) {
      SetError(error, error_size, kNotRunning);
      return HANDSET_ERR_NOT_READY;
    }
    handset = g_running->handset;
    saves = g_running->saves;
  }
  if (path == nullptr) {
    SetError(error, error_size, "no profile path given");
    return HANDSET_ERR_INVALID_PARAMETER;
  }
  // One save of this handset at a time, so that what it last saw of the
  // profile is what the latest save left.
  std::lock_guard saving(saves->mutex);
  // This handset's own changes, applied to the profile as it is on disk now:
  // what other processes saved meanwhile stays.
  uint64_t mark = 0, hash = 0, size = 0, base = 0;
  std::string problem;
  bool saved = UpdateFileLocked(
      path,
      [&](std::string* current, std::string& replacement, std::string& reason) {
        // A profile that is byte for byte what this handset last read or
        // wrote holds nothing of anyone else's to keep: read as a registry,
        // it would be this registry's own document with the changes saved
        // since applied, which is what this registry has already. So it is
        // not read again (the one costly step of a save of a large profile),
        // and the registry keeps its document and its saved changes. The
        // size and modification time rule most other files out at once; the
        // hash of the bytes under the lock decides.
        Registry onDisk;
        const Registry* read = nullptr;
        if (current != nullptr && !SameAsSeen(saves->seen, path, *current, handset->registry.Base())) {
          // What this handset saw of the file no longer holds, whatever
          // this save's outcome.
          saves->seen = ProfileSeen();
          if (!Registry::ParseOwned(std::move(*current), path, onDisk, reason)) {
            reason += " (the profile changed on disk and cannot be read now; nothing was saved)";
            return false;
          }
          read = &onDisk;
        } else if (current != nullptr) {
          // Not needed any more: its room takes the text to write.
          replacement.swap(*current);
        }
        if (!handset->registry.Rebase(read, mark, replacement, reason)) return false;
        base = handset->registry.Base();
        hash = ProfileHash(replacement);
        size = replacement.size();
        return true;
      },
      problem, giveUp);
  if (!saved && giveUp != nullptr && giveUp->load()) {
    SetError(error, error_size, problem);
    return kSaveGivenUp;
  }
  if (!saved) {
    std::lock_guard status(saves->statusMutex);
    if (saves->failures++ == 0) saves->failingSince = std::chrono::system_clock::now();
    saves->failure = problem;
    SetError(error, error_size, problem);
    return HANDSET_ERR_ACCESS_DENIED;
  }
  {
    std::lock_guard status(saves->statusMutex);
    saves->failures = 0;
    saves->failure.clear();
  }
  handset->registry.MarkSaved(mark);
  // Another process may have saved between the lock's release and here:
  // then the hash no longer matches the bytes the next save reads.
  saves->seen = SeenNow(path, size, hash, base);
  return Succeed();
}

}  // namespace

extern "C" uint32_t handset_save(const char* path, char* error, size_t error_size) {
  return SaveProfile(path, error, error_size, nullptr);
}

extern "C" uint32_t handset_save_failures(char* reason, size_t reason_size, uint64_t* since_ms) {
  if (reason != nullptr && reason_size != 0) *reason = 0;
  if (since_ms != nullptr) *since_ms = 0;
  handset::SaveHealth health = handset::SaveState();
  if (reason != nullptr && reason_size != 0) std::snprintf(reason, reason_size, "%s", health.reason.c_str());
  if (since_ms != nullptr) *since_ms = health.sinceMs;
  return health.failures;
}

extern "C" uint32_t handset_check_profile(const char* path, char* error, size_t error_size) {
  if (path == nullptr) {
    SetError(error, error_size, "no profile path given");
    return HANDSET_ERR_INVALID_PARAMETER;
  }
  std::string problem;
  if (!CheckWritable(path, problem)) {
    SetError(error, error_size, problem);
    return HANDSET_ERR_ACCESS_DENIED;
  }
  return Succeed();
}

extern "C" uint32_t handset_unsaved_changes(void) {
  std::lock_guard lock(g_mutex);
  return g_running == nullptr ? 0 : static_cast<uint32_t>(g_running->handset->registry.UnsavedCount());
}

extern "C" int handset_registry_changed(void) {
  std::lock_guard lock(g_mutex);
  return g_running != nullptr && g_running->handset->registry.Dirty();
}

extern "C" const char* handset_default_profile(void) { return kDefaultProfile; }

extern "C" uint32_t handset_root_index(const char* name) {
  const ceplat::RegistryRoot* root = name == nullptr ? nullptr : ceplat::FindRegistryRoot(name);
  return root == nullptr ? HANDSET_ERR_BAD_ROOT : root->index;
}

extern "C" const char* handset_root_name(uint32_t index, int short_form) {
  const ceplat::RegistryRoot* root = ceplat::RegistryRootByIndex(index);
  if (root == nullptr) return nullptr;
  // The table's names are literals, so their views end in a zero.
  return short_form ? root->shortName.data() : root->name.data();
}

extern "C" uint32_t handset_slide_keyboard(int out) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  Observe({.kind = OutsideChange::Kind::Slide, .out = out != 0});
  g_running->handset->SlideKeyboard(out != 0);
  return Succeed();
}

extern "C" uint32_t handset_key_registrations(void) {
  std::lock_guard lock(g_mutex);
  return g_running == nullptr ? 0 : g_running->handset->RegistrationsMade();
}

namespace handset {

uint32_t SetDevicePresent(std::string_view name, bool present) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  WString device = ceplat::FromUtf8(name);
  auto it = g_running->drivers.find(device);
  if (it == g_running->drivers.end())
    return Fail(HANDSET_ERR_NOT_FOUND, "no device " + Quoted(std::string(name).c_str()) +
                                           R"( (the handset has "ZVU0:", "KBD1:", "\ZVR0:" and "\ZVV0:"))");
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

}  // namespace handset

namespace handset {

uint32_t SetDeviceFault(std::string_view name, const std::optional<DriverFault>& fault) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  auto it = g_running->drivers.find(ceplat::FromUtf8(name));
  if (it == g_running->drivers.end())
    return Fail(HANDSET_ERR_NOT_FOUND, "no device " + Quoted(std::string(name).c_str()) +
                                           R"( (the handset has "ZVU0:", "KBD1:", "\ZVR0:" and "\ZVV0:"))");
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

}  // namespace handset

extern "C" uint32_t handset_set_fault(const char* device, uint32_t code, uint32_t error, uint32_t delay_ms) {
  if (device == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
  return handset::SetDeviceFault(device, DriverFault{code, error, delay_ms});
}

extern "C" uint32_t handset_clear_fault(const char* device) {
  if (device == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
  return handset::SetDeviceFault(device, std::nullopt);
}

static uint32_t SetDevicePresent(const char* name, bool present) {
  if (name == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no device name given");
  return handset::SetDevicePresent(name, present);
}

extern "C" uint32_t handset_remove_device(const char* name) { return SetDevicePresent(name, false); }
extern "C" uint32_t handset_restore_device(const char* name) { return SetDevicePresent(name, true); }

template <class F>
static uint32_t WithRegistry(uint32_t root, const char* key_path, const char* value_name, F f) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  if (ceplat::RegistryRootByIndex(root) == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER,
                "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
  if (key_path == nullptr || value_name == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path or value name given");
  DWORD error = f(g_running->handset->registry, ceplat::RegistryRootByIndex(root)->hKey, ceplat::FromUtf8(key_path),
                  ceplat::FromUtf8(value_name));
  if (error == ERROR_INSUFFICIENT_BUFFER) return HANDSET_ERR_INSUFFICIENT_BUFFER;  // explained already
  return RegistryResult(error, root, key_path, value_name);
}

extern "C" uint32_t handset_get_dword(uint32_t root, const char* key_path, const char* value_name, uint32_t* value) {
  if (value == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no value pointer given");
  return WithRegistry(root, key_path, value_name,
                      [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                        DWORD dw = 0;
                        DWORD error = r.GetDword(hKey, path, name, dw);
                        if (error == kRegOk) *value = dw;
                        return error;
                      });
}

extern "C" uint32_t handset_set_dword(uint32_t root, const char* key_path, const char* value_name, uint32_t value) {
  return WithRegistry(root, key_path, value_name,
                      [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                        DWORD error = r.SetDword(hKey, path, name, value);
                        if (error == kRegOk)
                          Observe({.kind = OutsideChange::Kind::SetDword,
                                   .root = root,
                                   .key = key_path,
                                   .name = value_name,
                                   .number = value});
                        return error;
                      });
}

extern "C" uint32_t handset_get_string(uint32_t root, const char* key_path, const char* value_name, char* buffer,
                                       size_t buffer_size, size_t* needed) {
  if (needed != nullptr) *needed = 0;
  if (buffer == nullptr && buffer_size != 0) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no buffer given for its size");
  return WithRegistry(
      root, key_path, value_name, [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
        WString text;
        DWORD error = r.GetString(hKey, path, name, text);
        if (error != kRegOk) return error;
        std::string utf8 = ceplat::ToUtf8(text);
        if (needed != nullptr) *needed = utf8.size() + 1;
        if (utf8.size() + 1 > buffer_size) {
          Fail(0, "the text needs " + std::to_string(utf8.size() + 1) +
                      " bytes with its terminating zero; the buffer has " + std::to_string(buffer_size));
          return static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(buffer, utf8.c_str(), utf8.size() + 1);
        return static_cast<DWORD>(kRegOk);
      });
}

extern "C" uint32_t handset_set_string(uint32_t root, const char* key_path, const char* value_name, const char* value) {
  if (value == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no text given");
  return WithRegistry(root, key_path, value_name,
                      [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                        DWORD error = r.SetString(hKey, path, name, ceplat::FromUtf8(value));
                        if (error == kRegOk)
                          Observe({.kind = OutsideChange::Kind::SetString,
                                   .root = root,
                                   .key = key_path,
                                   .name = value_name,
                                   .text = value});
                        return error;
                      });
}

extern "C" const char* handset_value_type_name(uint32_t type) {
  return Registry::TypeName(static_cast<Registry::Type>(type));
}

extern "C" uint32_t handset_get_value(uint32_t root, const char* key_path, const char* value_name, uint32_t* type,
                                      void* data, size_t data_size, size_t* needed) {
  if (needed != nullptr) *needed = 0;
  if (data == nullptr && data_size != 0) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no buffer given for its size");
  return WithRegistry(root, key_path, value_name,
                      [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                        Registry::Value v;
                        DWORD error = r.GetValue(hKey, path, name, v);
                        if (error != kRegOk) return error;
                        if (type != nullptr) *type = static_cast<uint32_t>(v.type);
                        if (needed != nullptr) *needed = v.data.size();
                        if (v.data.size() > data_size) {
                          Fail(0, "the value has " + std::to_string(v.data.size()) + " bytes; the buffer has " +
                                      std::to_string(data_size));
                          return static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
                        }
                        if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
                        return static_cast<DWORD>(kRegOk);
                      });
}

extern "C" uint32_t handset_set_value(uint32_t root, const char* key_path, const char* value_name, uint32_t type,
                                      const void* data, size_t size) {
  if (data == nullptr && size != 0) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no bytes given for their size");
  std::string_view bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
  return WithRegistry(root, key_path, value_name,
                      [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                        DWORD error = r.SetValue(hKey, path, name, static_cast<Registry::Type>(type), bytes);
                        if (error == kRegOk)
                          Observe({.kind = OutsideChange::Kind::SetValue,
                                   .root = root,
                                   .key = key_path,
                                   .name = value_name,
                                   .data = std::string(bytes),
                                   .type = type});
                        return error;
                      });
}

extern "C" uint32_t handset_delete_value(uint32_t root, const char* key_path, const char* value_name) {
  return WithRegistry(
      root, key_path, value_name, [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
        DWORD error = r.DeleteValue(hKey, path, name);
        if (error == kRegOk)
          Observe({.kind = OutsideChange::Kind::DeleteValue, .root = root, .key = key_path, .name = value_name});
        return error;
      });
}

extern "C" uint32_t handset_delete_key(uint32_t root, const char* key_path) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  const ceplat::RegistryRoot* r = ceplat::RegistryRootByIndex(root);
  if (r == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER,
                "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
  if (key_path == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path given");
  DWORD error = g_running->handset->registry.DeleteKey(r->hKey, ceplat::FromUtf8(key_path));
  if (error == kRegOk) Observe({.kind = OutsideChange::Kind::DeleteKey, .root = root, .key = key_path});
  return RegistryResult(error, root, key_path, nullptr);
}

namespace {

// One value to a listing's callback: its name in UTF-8, type and bytes.
uint32_t ListValue(handset_value_fn on_value, void* context, uint32_t root, const std::string& path,
                   const Registry::Value& v) {
  if (on_value == nullptr) return HANDSET_OK;
  return on_value(context, root, path.c_str(), ceplat::ToUtf8(v.name).c_str(), static_cast<uint32_t>(v.type),
                  v.data.data(), v.data.size());
}

}  // namespace

// The listings copy what they list first and call back without a lock, so
// that a callback may call this API.
extern "C" uint32_t handset_list_values(uint32_t root, const char* key_path, handset_value_fn on_value, void* context) {
  std::shared_ptr<Handset> handset;
  const ceplat::RegistryRoot* r = ceplat::RegistryRootByIndex(root);
  {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
    handset = g_running->handset;
  }
  if (r == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER,
                "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
  if (key_path == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path given");
  WString path = ceplat::FromUtf8(key_path);
  if (!handset->registry.HasKey(r->hKey, path)) return RegistryResult(kRegNotFound, root, key_path, nullptr);
  std::string utf8Path = key_path;
  for (const Registry::Value& v : handset->registry.Values(r->hKey, path))
    if (uint32_t stop = ListValue(on_value, context, root, utf8Path, v)) return stop;
  return Succeed();
}

extern "C" uint32_t handset_list_registry(handset_key_fn on_key, handset_value_fn on_value, void* context) {
  std::shared_ptr<Handset> handset;
  {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
    handset = g_running->handset;
  }
  for (const Registry::KeyValues& key : handset->registry.Keys()) {
    uint32_t root = ceplat::RegistryRootByKey(key.hKey)->index;
    std::string path = ceplat::ToUtf8(key.path);
    if (on_key != nullptr)
      if (uint32_t stop = on_key(context, root, path.c_str())) return stop;
    for (const Registry::Value& v : key.values)
      if (uint32_t stop = ListValue(on_value, context, root, path, v)) return stop;
  }
  return Succeed();
}

extern "C" uint32_t handset_launch_count(const char* app) {
  uint32_t count = 0;
  if (app == nullptr) return 0;
  // An application never launched has no value: not a failure of this call.
  std::string saved = t_lastError;
  handset_get_dword(1, "Software\\Zorvane\\Launches", app, &count);
  t_lastError = saved;
  return count;
}

namespace {

uint64_t RegistryGeneration() {
  std::lock_guard lock(g_mutex);
  return g_running == nullptr ? 0 : g_running->handset->registry.Generation();
}

// Says on standard error, once each, that the saves to the profile fail
// (and why), and that they succeed again.
void SayFailing(const std::string& reason) {
  std::fprintf(stderr, "handset: the changes could not be saved: %s; trying again until a save succeeds\n",
               reason.c_str());
  std::fflush(stderr);
}

void SayRecovered(const AutoSave& saver, uint32_t failures) {
  std::fprintf(stderr, "handset: the changes are saved to %s again, after %u failed %s\n", saver.path.c_str(), failures,
               failures == 1 ? "try" : "tries");
  std::fflush(stderr);
}

void AutoSaveLoop(AutoSave& saver) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds quiet(saver.delayMs);
  const std::chrono::milliseconds most = saver.maxDelayMs > 2 * kSaveAllowance.count()
                                             ? std::chrono::milliseconds(saver.maxDelayMs) - kSaveAllowance
                                             : std::chrono::milliseconds(saver.maxDelayMs / 2);
  uint64_t seen = RegistryGeneration();
  bool pending = handset_registry_changed() != 0;
  Clock::time_point lastChange = Clock::now(), firstChange = lastChange;
  std::optional<Clock::time_point> retryAt;  // after a failed save
  std::chrono::milliseconds pause = kFirstRetry;
  std::string said;  // the failure last said
  uint32_t failures = 0;
  std::unique_lock lock(saver.mutex);
  while (!saver.stop) {
    saver.wake.wait_for(lock, kAutoSaveTick, [&] { return saver.stop || !saver.waiting.empty(); });
    if (saver.stop) break;
    // Those waiting now are answered by the save that starts next, which
    // holds their changes.
    std::vector<SaveDone> waiting;
    waiting.swap(saver.waiting);
    saver.saving = true;
    lock.unlock();
    Clock::time_point now = Clock::now();
    uint64_t generation = RegistryGeneration();
    if (generation != seen) {
      seen = generation;
      if (!pending) firstChange = now;
      lastChange = now;
      pending = true;
    }
    bool due = !waiting.empty() ||
               (pending && (now - lastChange >= quiet || now - firstChange >= most) && (!retryAt || now >= *retryAt));
    if (due) {
      bool saved = true;
      char error[1024] = "";
      if (handset_registry_changed()) {
        uint32_t rc = SaveProfile(saver.path.c_str(), error, sizeof(error), &saver.giveUp);
        saved = rc == HANDSET_OK;
        if (rc == kSaveGivenUp) std::snprintf(error, sizeof(error), "%s", kSavesEnding);
        if (!saved && rc != kSaveGivenUp) {
          if (said != error) SayFailing(error);
          said = error;
          ++failures;
          retryAt = Clock::now() + pause;
          pause = std::min(pause * 2, kLongestRetry);
        }
      }
      if (saved) {
        pending = false;
        if (failures != 0) SayRecovered(saver, failures);
        failures = 0;
        said.clear();
        retryAt.reset();
        pause = kFirstRetry;
      }
      for (SaveDone& done : waiting) done(saved, error);
    }
    lock.lock();
    saver.saving = false;
    saver.idle.notify_all();
  }
}

}  // namespace

extern "C" uint32_t handset_autosave_within(const char* path, uint32_t delay_ms, uint32_t max_delay_ms) {
  StopAutoSave();
  if (path == nullptr) return Succeed();
  if (!handset_running()) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  std::string problem;
  if (!CheckWritable(path, problem)) return Fail(HANDSET_ERR_ACCESS_DENIED, problem);
  auto saver = std::make_shared<AutoSave>();
  saver->path = path;
  saver->delayMs = delay_ms;
  saver->maxDelayMs = std::max(delay_ms, max_delay_ms);
  AutoSave& running = *saver;
  saver->thread = std::thread([&running] { AutoSaveLoop(running); });
  std::lock_guard lock(g_autosaveMutex);
  g_autosave = std::move(saver);
  return Succeed();
}

extern "C" uint32_t handset_autosave(const char* path, uint32_t delay_ms) {
  return handset_autosave_within(path, delay_ms, kDefaultMaxDelayMs);
}

extern "C" uint32_t handset_save_now(char* error, size_t error_size) {
  std::string path;
  {
    std::lock_guard lock(g_autosaveMutex);
    if (g_autosave) path = g_autosave->path;
  }
  if (path.empty()) {
    SetError(error, error_size, "the handset has no profile to save to (start it with one)");
    return HANDSET_ERR_NOT_FOUND;
  }
  return handset_save(path.c_str(), error, error_size);
}

namespace handset {

bool SavesAtOnce() {
  std::lock_guard lock(g_autosaveMutex);
  return g_autosave && g_autosave->delayMs == 0;
}

void WhenSaved(SaveDone done) {
  std::shared_ptr<AutoSave> saver;
  {
    std::lock_guard lock(g_autosaveMutex);
    saver = g_autosave;
  }
  if (!saver) return done(false, "the handset has no profile to save to (start it with one)");
  {
    std::lock_guard lock(saver->mutex);
    if (!saver->stop) {
      saver->waiting.push_back(std::move(done));
      saver->wake.notify_all();
      return;
    }
  }
  done(false, kSavesEnding);
}

void AbandonSaveWaits() {
  std::shared_ptr<AutoSave> saver;
  {
    std::lock_guard lock(g_autosaveMutex);
    saver = g_autosave;
  }
  if (!saver) return;
  std::vector<SaveDone> waiting;
  {
    std::unique_lock lock(saver->mutex);
    saver->giveUp = true;
    saver->idle.wait(lock, [&] { return !saver->saving; });
    waiting.swap(saver->waiting);
    saver->giveUp = false;
  }
  Abandon(waiting);
}

SaveHealth SaveState() {
  SaveHealth health;
  {
    std::lock_guard lock(g_autosaveMutex);
    health.profile = g_autosave != nullptr;
  }
  std::shared_ptr<Saves> saves;
  {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return health;
    saves = g_running->saves;
  }
  std::lock_guard lock(saves->statusMutex);
  health.failures = saves->failures;
  health.reason = saves->failure;
  if (saves->failures != 0)
    health.sinceMs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(saves->failingSince.time_since_epoch()).count());
  return health;
}

}  // namespace handset
