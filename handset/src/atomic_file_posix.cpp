// Locked saves on POSIX systems: flock on the lock file; see atomic_file.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "atomic_file.h"
#include "ceplatform_fd.h"

namespace handset {

namespace {

// The step a test makes fail, and with which error (0: none).
std::atomic<int> g_failStep{-1};
std::atomic<int> g_failError{0};

// True, with errno set, when a test has made this step fail.
bool Injected(SaveStep step) {
  if (g_failStep.load(std::memory_order_relaxed) != static_cast<int>(step)) return false;
  errno = g_failError.load(std::memory_order_relaxed);
  return errno != 0;
}

// The process's umask, read without changing it (umask() sets it, and
// another thread creating a file meanwhile would get the wrong one).
mode_t ProcessUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr)
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(status);
  }
  return static_cast<mode_t>(mask);
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the kernel's protected links would follow the link `st` in
// `folder`: not in a sticky folder that others may write unless this user
// or the folder's owner owns the link.
bool MayFollow(const struct stat& st, const std::string& folder) {
  struct stat dir;
  if (::stat(folder.c_str(), &dir) != 0) return false;
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return true;
  return st.st_uid == ::geteuid() || st.st_uid == dir.st_uid;
}

// The file a path names once every symbolic link on the way is followed.
// A link that leads to no file is not followed (a save would make a new
// file through it), nor one that protected links would not follow.
bool FollowLinks(const std::string& path, std::string& target, std::string& error) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      if (hops == 0 || errno != ENOENT || ::lstat(target.c_str(), &st) == 0) return true;
      error =
          path + ": a symbolic link to " + target + ", which does not exist: a new profile is not made through a link";
      return false;
    }
    if (!MayFollow(st, Folder(target))) {
      error = path + ": the symbolic link " + target +
              " belongs to another user in a folder anyone may write; it is not followed";
      return false;
    }
    std::string link(4096, '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) {
      error = path + ": the link cannot be read: " + std::strerror(errno);
      return false;
    }
    link.resize(static_cast<size_t>(n));
    target = link[0] == '/' ? link : Folder(target) + "/" + link;
  }
  error = path + ": too many levels of symbolic links";
  return false;
}

bool WriteAll(int fd, const std::string& bytes) {
  if (Injected(SaveStep::Write)) return false;
  return ceplat::WriteFully(fd, bytes.data(), bytes.size());
}

bool ReadAll(int fd, std::string& bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Read at the size it has; a file that grows meanwhile is read on.
  bytes.clear();
  bytes.resize(static_cast<size_t>(st.st_size));
  ssize_t n = ceplat::ReadFully(fd, bytes.data(), bytes.size());
  if (n < 0) return false;
  size_t done = static_cast<size_t>(n);
  while (done == bytes.size()) {
    char more[4096];
    n = ceplat::ReadFully(fd, more, sizeof(more));
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(more, static_cast<size_t>(n));
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return true;
}

std::string TempPrefix(const std::string& target) { return "." + BaseName(target) + ".tmp-"; }

// Temporary files of this target that no save is writing: the caller holds
// the lock, and only the lock's holder writes one.
void RemoveStaleTemporaries(const std::string& target) {
  std::string folder = Folder(target), prefix = TempPrefix(target);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) ::unlink((folder + "/" + e->d_name).c_str());
  ::closedir(dir);
}

bool ReadOnly(const struct stat& st, const std::string& file) {
  return (st.st_mode & 0222) == 0 || ::access(file.c_str(), W_OK) != 0;
}

}  // namespace

void FailSaveStep(SaveStep step, int error) {
  g_failError.store(error);
  g_failStep.store(error == 0 ? -1 : static_cast<int>(step));
}

bool CheckWritable(const std::string& path, std::string& error) {
  std::chrono::milliseconds wait;
  if (!LockWait(wait, error)) return false;
  std::string target;
  if (!FollowLinks(path, target, error)) return false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = path + ": not a regular file";
      return false;
    }
    if (ReadOnly(st, target)) {
      error = path + ": the profile is read-only, so its changes could not be saved";
      return false;
    }
  }
  std::string folder = Folder(target);
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = path + ": the folder " + folder + " does not exist";
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = path + ": the folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + ": not a regular file";
    return false;
  }
  ok = ok && ReadAll(fd, bytes);
  int saved = errno;
  ::close(fd);
  if (!ok) error = path + ": cannot be read: " + std::strerror(saved);
  return ok;
}

bool UpdateFileLocked(const std::string& path, const FileUpdate& update, std::string& error,
                      const std::atomic<bool>* giveUp) {
  std::chrono::milliseconds wait;
  if (!LockWait(wait, error)) return false;
  std::string target;
  if (!FollowLinks(path, target, error)) return false;
  std::string folder = Folder(target);
  std::string lockPath = folder + "/." + BaseName(target) + ".lock";
  // The lock file is this user's alone, and a symbolic link put in its
  // place (in a shared folder, by someone else) is not followed.
  int lock = Injected(SaveStep::Lock) ? -1 : ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    error = path + ": cannot be saved: " + lockPath + ": " + std::strerror(errno);
    return false;
  }
  struct stat lockStat;
  if (::fstat(lock, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) {
    error = path + ": cannot be saved: " + lockPath + " is not a regular file";
    ::close(lock);
    return false;
  }
  // Another save holds the lock for the time a save takes; one that holds
  // it far longer is not waited for without end.
  auto deadline = std::chrono::steady_clock::now() + wait;
  int rc;
  for (;;) {
    rc = ::flock(lock, LOCK_EX | LOCK_NB);
    if (rc == 0 || (errno != EWOULDBLOCK && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline || (giveUp != nullptr && giveUp->load())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (rc != 0) {
    error = path + (errno == EWOULDBLOCK ? ": another process has held its lock (" + lockPath + ") for " +
                                               std::to_string(wait.count()) + " ms; nothing was saved"
                                         : ": cannot be locked: " + std::string(std::strerror(errno)));
    ::close(lock);
    return false;
  }
  RemoveStaleTemporaries(target);

  // The profile as it is now.
  std::string current;
  bool missing = false;
  struct stat st;
  bool exists = ReadWholeFile(target, current, missing, error);
  if (!exists && !missing) {
    error = path + error.substr(target.size());
    ::close(lock);
    return false;
  }
  if (exists && (::stat(target.c_str(), &st) != 0 || ReadOnly(st, target))) {
    error = path + ": the profile is read-only, so its changes could not be saved";
    ::close(lock);
    return false;
  }
  std::string replacement;
  if (!update(exists ? &current : nullptr, replacement, error)) {
    ::close(lock);
    return false;
  }
  current.clear();
  current.shrink_to_fit();

  // A new name each try. The bytes are written while only this user may
  // read them; the file gets the profile's mode (or, for a new profile, what
  // the umask leaves of 0666) before it takes the profile's place.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = folder + "/" + TempPrefix(target) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = Injected(SaveStep::Open) ? -1
                                  : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = path + ": cannot be saved: " + std::strerror(errno);
    ::close(lock);
    return false;
  }
  bool ok = WriteAll(fd, replacement);
  if (ok && exists) {
    ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    // The owner where this process may set it (root), else the group alone
    // where it may, else the file is this user's.
    if (ok && ::fchown(fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (ok && (st.st_mode & 07000) != 0) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  } else if (ok) {
    ok = ::fchmod(fd, 0666 & ~ProcessUmask()) == 0;
  }
  ok = ok && !Injected(SaveStep::SyncFile) && ::fsync(fd) == 0;
  int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && (Injected(SaveStep::Rename) || ::rename(temp.c_str(), target.c_str()) != 0)) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = path + ": cannot be saved: " + std::strerror(saved);
  } else {
    // The rename itself survives a crash only once the folder is on disk:
    // until then the save is not done, and is made again. (A file system
    // that cannot sync a folder says EINVAL; its renames are as safe as
    // they get.)
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = dir >= 0 && !Injected(SaveStep::SyncFolder) && (::fsync(dir) == 0 || errno == EINVAL);
    saved = errno;
    if (dir >= 0) ::close(dir);
    if (!synced) {
      ok = false;
      error = path + ": cannot be saved: the folder " + folder + " could not be synced: " + std::strerror(saved);
    }
  }
  ::close(lock);
  return ok;
}

}  // namespace handset
