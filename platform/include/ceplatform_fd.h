// Whole reads and writes of a POSIX file descriptor, taken up again where a
// signal interrupted them: for the simulated handset's saves, the control
// endpoint and the hosts on POSIX systems. Header-only; nothing of the CE
// platform's own interface.
#ifndef CEPLATFORM_FD_H
#define CEPLATFORM_FD_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ceplat {

// Writes all `size` bytes; false when a write fails (errno says why, ENOSPC
// for a write that took nothing).
inline bool WriteFully(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `size` bytes are in or the file ends: how many were read, or
// -1 when a read fails (errno says why).
inline ssize_t ReadFully(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// One read of what is there, up to `size` bytes, taken up again where a
// signal interrupted it: for a pipe read as its writer writes. How many
// bytes were read, 0 at the end, or -1 when the read fails (errno says why).
inline ssize_t ReadSome(int fd, void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace ceplat

#endif  // CEPLATFORM_FD_H
