// The host's loader off Windows; see module_loader.h.
#include <dlfcn.h>
#include <link.h>

#include "module_loader.h"

namespace ceplat::detail {

namespace {

std::string LoadedPath(void* module, const std::string& fallback) {
  link_map* map = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr && *map->l_name != 0)
    return map->l_name;
  return fallback;
}

}  // namespace

void* OpenModule(const std::string& fileName, const std::string& directory, std::string& path, std::string& error) {
  // A name without a slash is looked up among the loaded modules by their
  // names first; with RTLD_NOLOAD nothing else is searched.
  void* module = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) {
    std::string file = directory + "/" + fileName;
    module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* reason = ::dlerror();
      error = reason != nullptr ? reason : "cannot load " + file;
      return nullptr;
    }
    path = LoadedPath(module, file);
    return module;
  }
  path = LoadedPath(module, fileName);
  return module;
}

void* FindExport(void* module, const char* name) { return ::dlsym(module, name); }

void CloseModule(void* module) { ::dlclose(module); }

std::string OwnDirectory() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&OwnDirectory), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

}  // namespace ceplat::detail
