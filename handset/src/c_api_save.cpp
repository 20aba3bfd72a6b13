// Saves through the C API: a locked, merging save of the registry's changes
// to its profile, and the saver that makes them on its own, bounded in
// time, retried while it fails, and waited for by requests that answer only
// once their change is on disk.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "atomic_file.h"
#include "c_api.h"
#include "handset_barrier.h"
#include "profile_text.h"
#include "running.h"

// The C functions are defined inside the namespace, whose helpers they use;
// with C linkage they are the functions handset.h declares, and HANDSET_API
// on each definition keeps them exported.
namespace handset {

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

namespace {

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

}  // namespace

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

namespace {}  // namespace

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

extern "C" HANDSET_API uint32_t handset_save(const char* path, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size,
                            [&]() -> uint32_t { return SaveProfile(path, error, error_size, nullptr); });
}

extern "C" HANDSET_API uint32_t handset_save_failures(char* reason, size_t reason_size, uint64_t* since_ms) {
  return handset::CatchCode([&]() -> uint32_t {
    if (reason != nullptr && reason_size != 0) *reason = 0;
    if (since_ms != nullptr) *since_ms = 0;
    handset::SaveHealth health = handset::SaveState();
    if (reason != nullptr && reason_size != 0) std::snprintf(reason, reason_size, "%s", health.reason.c_str());
    if (since_ms != nullptr) *since_ms = health.sinceMs;
    return health.failures;
  });
}

extern "C" HANDSET_API uint32_t handset_check_profile(const char* path, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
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
  });
}

extern "C" HANDSET_API uint32_t handset_unsaved_changes(void) {
  return handset::CatchCode([&]() -> uint32_t {
    std::lock_guard lock(g_mutex);
    return g_running == nullptr ? 0 : static_cast<uint32_t>(g_running->handset->registry.UnsavedCount());
  });
}

extern "C" HANDSET_API int handset_registry_changed(void) {
  return handset::Catch<int>(0, [&]() -> int {
    std::lock_guard lock(g_mutex);
    return g_running != nullptr && g_running->handset->registry.Dirty();
  });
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
  // After a failed save, none is tried before this; the earliest time while
  // none failed. (A time point rather than an optional one: GCC's -O3 takes
  // the optional's value for one that may be read uninitialized.)
  Clock::time_point retryAt = Clock::time_point::min();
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
    bool due =
        !waiting.empty() || (pending && (now - lastChange >= quiet || now - firstChange >= most) && now >= retryAt);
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
        retryAt = Clock::time_point::min();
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

extern "C" HANDSET_API uint32_t handset_autosave_within(const char* path, uint32_t delay_ms, uint32_t max_delay_ms) {
  return handset::CatchCode([&]() -> uint32_t {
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
  });
}

extern "C" HANDSET_API uint32_t handset_autosave(const char* path, uint32_t delay_ms) {
  return handset::CatchCode([&]() -> uint32_t { return handset_autosave_within(path, delay_ms, kDefaultMaxDelayMs); });
}

extern "C" HANDSET_API uint32_t handset_save_now(char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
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
  });
}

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
