// Writing a file whole: the bytes go to a temporary file beside the target,
// which is then renamed over it, so a crash leaves either the old file or the
// new one and never half of one. One source per operating system.
#ifndef HANDSET_ATOMIC_FILE_H
#define HANDSET_ATOMIC_FILE_H

#include <string>

namespace handset {

// False with a one-line reason; no temporary file is left behind.
bool WriteFileReplacing(const std::string& path, const std::string& bytes, std::string& error);

}  // namespace handset

#endif  // HANDSET_ATOMIC_FILE_H
