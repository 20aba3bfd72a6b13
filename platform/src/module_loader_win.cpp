// The host's loader on Windows; see module_loader.h. Paths are UTF-8 outside,
// UTF-16 for the system.
#include <windows.h>

#include "module_loader.h"

namespace ceplat::detail {

namespace {

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  // The first call only measures. With an explicit length no terminator is counted, so "é.dll", 6
  // bytes, gives 5 units; a failed conversion gives an empty string.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string Narrow(const wchar_t* text, size_t length) {
  if (length == 0) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
  return out;
}

std::string FileOf(HMODULE module) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(module, buf, MAX_PATH);
  // A path that does not fit is cut and reported as MAX_PATH, so 259 characters is the longest
  // accepted; failure and truncation both come back empty.
  return n == 0 || n >= MAX_PATH ? std::string() : Narrow(buf, n);
}

}  // namespace

void* OpenModule(const std::string& fileName, const std::string& directory, std::string& path, std::string& error) {
  HMODULE module = nullptr;
  // The loaded module of that name, with a reference of its own.
  if (!::GetModuleHandleExW(0, Wide(fileName).c_str(), &module)) module = nullptr;
  if (module == nullptr) {
    std::string file = directory + "\\" + fileName;
    // The flag makes the search for the module's own dependencies start in its folder instead of
    // the program's.
    module = ::LoadLibraryExW(Wide(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
      error = "cannot load " + file + " (error " + std::to_string(::GetLastError()) + ")";
      return nullptr;
    }
  }
  path = FileOf(module);
  // The module is loaded even when its path cannot be read, so this is no failure.
  if (path.empty()) path = fileName;
  return reinterpret_cast<void*>(module);
}

void* FindExport(void* module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

// Gives back the one reference OpenModule took, whether it found the module or loaded it.
void CloseModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

std::string OwnDirectory() {
  HMODULE self = nullptr;
  // Looks the module up by an address inside it and takes no reference, so there is none to
  // release.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnDirectory), &self))
    return ".";
  std::string file = FileOf(self);
  size_t slash = file.find_last_of("\\/");
  // An empty path has no slash either and ends as "."; "C:\app\x.dll" gives "C:\app".
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace ceplat::detail
