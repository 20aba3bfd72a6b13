// WriteFileReplacing on Windows. Includes the system's headers, so it shares
// no header with the stand-in.
#include <windows.h>

#include <string>

#include "atomic_file.h"

namespace handset {

bool WriteFileReplacing(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = temp + ": cannot be created (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(h);
  DWORD saved = GetLastError();
  ok = CloseHandle(h) && ok;
  if (ok && !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    saved = GetLastError();
  }
  if (!ok) {
    DeleteFileA(temp.c_str());
    error = path + ": cannot be written (error " + std::to_string(saved) + ")";
  }
  return ok;
}

}  // namespace handset
