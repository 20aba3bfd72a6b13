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
// one). Every message names the path as the caller gave it. One source per
// operating system.
#ifndef HANDSET_ATOMIC_FILE_H
#define HANDSET_ATOMIC_FILE_H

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

// The whole save, under the lock; false with a one-line reason.
bool UpdateFileLocked(const std::string& path, const FileUpdate& update, std::string& error);

// Reads a whole regular file; false with a one-line reason and `missing`
// set when there is no such file.
bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error);

}  // namespace handset

#endif  // HANDSET_ATOMIC_FILE_H
