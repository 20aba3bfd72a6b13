// Locked saves on Windows: LockFileEx on the lock file; see atomic_file.h.
// Includes the system's headers, so it shares no header with the stand-in.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "atomic_file.h"

namespace handset {

namespace {

// Both separators count, since Windows accepts either: "C:/p/a.reg" gives "C:/p". A bare name
// gives ".", so the folder can be put before a file name in each case.
std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Reason(DWORD code) { return "error " + std::to_string(code); }

// The cleanup searches for this start and UpdateFileLocked names its temporary file with it, so
// the two must agree: "p\a.reg" gives ".a.reg.tmp-".
std::string TempPrefix(const std::string& path) { return "." + BaseName(path) + ".tmp-"; }

// Call this only with the lock held. Without it, the pattern could match a file that another save
// is still writing.
void RemoveStaleTemporaries(const std::string& path) {
  std::string folder = Folder(path);
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\" + TempPrefix(path) + "*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  // The search returns bare names, so the folder goes back in front of each.
  do DeleteFileA((folder + "\\" + found.cFileName).c_str());
  while (FindNextFileA(find, &found));
  FindClose(find);
}

}  // namespace

void FailSaveStep(SaveStep, int) {}

bool CheckWritable(const std::string& path, std::string& error) {
  std::chrono::milliseconds wait;
  if (!LockWait(wait, error)) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      error = path + ": not a regular file";
      return false;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) {
      error = path + ": the profile is read-only, so its changes could not be saved";
      return false;
    }
  }
  std::string folder = Folder(path);
  DWORD folderAttributes = GetFileAttributesA(folder.c_str());
  if (folderAttributes == INVALID_FILE_ATTRIBUTES || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = path + ": the folder " + folder + " does not exist";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error) {
  missing = false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A missing folder counts as missing too. UpdateFileLocked relies on the flag to tell a first
    // save from a failed read.
    missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    error = path + ": cannot be opened (" + Reason(code) + ")";
    return false;
  }
  LARGE_INTEGER size;
  bool ok = GetFileSizeEx(h, &size) != 0;
  if (ok) bytes.resize(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  while (ok && done < bytes.size()) {
    // ReadFile takes a 32-bit count, so large files go in pieces of at most 1 GiB: 2.5 GiB is read
    // as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD got = 0;
    // Zero bytes before the expected size means the file shrank meanwhile; that ends the loop as a
    // failure.
    ok = ReadFile(h, bytes.data() + done, chunk, &got, nullptr) && got > 0;
    done += got;
  }
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!ok) error = path + ": cannot be read (" + Reason(code) + ")";
  return ok;
}

bool UpdateFileLocked(const std::string& path, const FileUpdate& update, std::string& error,
                      const std::atomic<bool>* giveUp) {
  std::chrono::milliseconds wait;
  if (!LockWait(wait, error)) return false;
  std::string folder = Folder(path);
  std::string lockPath = folder + "\\." + BaseName(path) + ".lock";
  HANDLE lock = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (lock == INVALID_HANDLE_VALUE) {
    error = path + ": cannot be saved (" + Reason(GetLastError()) + ")";
    return false;
  }
  // Another save holds the lock for the time a save takes; one that holds
  // it far longer is not waited for without end (a blocking LockFileEx
  // would wait for ever).
  OVERLAPPED whole = {};
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) break;
    DWORD code = GetLastError();
    bool held = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    if (!held || std::chrono::steady_clock::now() >= deadline || (giveUp != nullptr && giveUp->load())) {
      error = held ? path + ": another process has held its lock (" + lockPath + ") for " +
                         std::to_string(wait.count()) + " ms; nothing was saved"
                   : path + ": cannot be locked (" + Reason(code) + ")";
      CloseHandle(lock);
      return false;
    }
    Sleep(10);
  }
  RemoveStaleTemporaries(path);

  std::string current;
  bool missing = false;
  bool exists = ReadWholeFile(path, current, missing, error);
  DWORD attributes = exists ? GetFileAttributesA(path.c_str()) : FILE_ATTRIBUTE_NORMAL;
  bool ok = exists || missing;
  if (ok && exists && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = path + ": the profile is read-only, so its changes could not be saved";
    ok = false;
  }
  std::string replacement;
  ok = ok && update(exists ? &current : nullptr, replacement, error);
  if (!ok) {
    UnlockFileEx(lock, 0, 1, 0, &whole);
    CloseHandle(lock);
    return false;
  }

  static std::atomic<unsigned> counter{0};
  std::string temp =
      folder + "\\" + TempPrefix(path) + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = path + ": cannot be saved (" + Reason(GetLastError()) + ")";
    UnlockFileEx(lock, 0, 1, 0, &whole);
    CloseHandle(lock);
    return false;
  }
  size_t done = 0;
  ok = true;
  while (ok && done < replacement.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(replacement.size() - done, 1u << 30));
    DWORD written = 0;
    ok = WriteFile(h, replacement.data() + done, chunk, &written, nullptr) && written == chunk;
    done += written;
  }
  ok = ok && FlushFileBuffers(h);
  DWORD saved = GetLastError();
  ok = CloseHandle(h) && ok;
  // The old file's attributes, not the temporary file's hidden one.
  DWORD keep = !exists || attributes == INVALID_FILE_ATTRIBUTES ? FILE_ATTRIBUTE_NORMAL : attributes;
  ok = ok && SetFileAttributesA(temp.c_str(), keep);
  if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    saved = GetLastError();
  }
  if (!ok) {
    DeleteFileA(temp.c_str());
    error = path + ": cannot be saved (" + Reason(saved) + ")";
  }
  UnlockFileEx(lock, 0, 1, 0, &whole);
  CloseHandle(lock);
  return ok;
}

}  // namespace handset
