// Saving a profile beside other processes that save it too. Each save holds
// an exclusive lock on a lock file beside the profile (".NAME.lock", never
// removed: removing it would let two processes lock different files), reads
// the profile as it is on disk at that moment, and writes the new bytes to a
// hidden temporary file beside it (".NAME.tmp-…"), which is renamed over the
// profile: a crash leaves the old file or the new one, never half of one. A
// symbolic link is followed, so its target is what gets replaced; the new
// file gets the old one's mode and, where the process may set it, its owner.
// Temporary files are removed on every failure, and one left behind by a
// killed process is removed by the next save (only the lock's holder writes
// one). A link is not followed where the kernel's protected links would not
// follow it (one in a sticky folder others may write, owned by neither this
// user nor the folder's owner), nor when it leads to no file: a new profile
// or lock is never made through one. Every message names the path as the
// caller gave it. One source per operating system.
#ifndef HANDSET_ATOMIC_FILE_H
#define HANDSET_ATOMIC_FILE_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace handset {

// Whether a save to `path` could succeed, asked before anything is done: a
// profile that is read-only (no write permission bit, or none for this
// user), a folder that is missing or cannot be written are refused.
bool CheckWritable(const std::string& path, std::string& error);

// Gets the profile's bytes (null when there is no file yet; they may be
// moved from) and gives the bytes to write, or false with a message.
using FileUpdate = std::function<bool(std::string* current, std::string& replacement, std::string& error)>;

// The whole save, under the lock; false with a one-line reason. A wait for
// another process's lock ends early, failing the save, once `giveUp` is set.
bool UpdateFileLocked(const std::string& path, const FileUpdate& update, std::string& error,
                      const std::atomic<bool>* giveUp = nullptr);

// How long a save waits for another process's lock: HANDSET_LOCK_WAIT_MS
// (0 to 3600000), else 10 s; false with a message naming the variable when
// it holds anything else.
inline bool LockWait(std::chrono::milliseconds& wait, std::string& error) {
  wait = std::chrono::seconds(10);
  const char* configured = std::getenv("HANDSET_LOCK_WAIT_MS");
  if (configured == nullptr || *configured == 0) return true;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(configured, &end, 10);
  if (*end != 0 || *configured < '0' || *configured > '9' || ms > 3600000) {
    error = std::string("HANDSET_LOCK_WAIT_MS is '") + configured +
            "', not a whole number of milliseconds from 0 to 3600000";
    return false;
  }
  wait = std::chrono::milliseconds(ms);
  return true;
}

// The steps of a save, in their order, for a test that makes each fail.
enum class SaveStep { Lock, Open, Write, SyncFile, Rename, SyncFolder };
// For tests only: from now on every save fails at `step` with the system's
// error number `error`, as a full, failing or read-only disk fails it; 0
// clears it. (POSIX builds.)
void FailSaveStep(SaveStep step, int error);

// Reads a whole regular file; false with a one-line reason and `missing`
// set when there is no such file.
bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error);

}  // namespace handset

#endif  // HANDSET_ATOMIC_FILE_H
