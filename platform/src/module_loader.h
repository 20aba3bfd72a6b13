// Loading a module's file and finding its exports, for the in-process
// servers of inproc.cpp: the host's loader behind plain C++ types, so that the
// Windows version can include the system's headers, which cannot meet the
// stand-in's declarations in one source. Inside libceplatform only.
#ifndef CEPLATFORM_MODULE_LOADER_H
#define CEPLATFORM_MODULE_LOADER_H

#include <string>

namespace ceplat::detail {

// Loads `fileName`: the module of that name when the process has one loaded
// already, else the file of that name in `directory`. Null with a one-line
// reason when it does not load; `path` is the file that did.
void* OpenModule(const std::string& fileName, const std::string& directory, std::string& path, std::string& error);
void* FindExport(void* module, const char* name);
void CloseModule(void* module);
// The folder libceplatform was loaded from; "." when it cannot be told.
std::string OwnDirectory();

}  // namespace ceplat::detail

#endif  // CEPLATFORM_MODULE_LOADER_H
