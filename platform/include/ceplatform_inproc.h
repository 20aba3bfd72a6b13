// The stand-in's side of making in-process servers from their class
// identifiers (CoGetClassObject, CoCreateInstance and CoFreeUnusedLibraries,
// declared with the platform's other functions in ceplatform.h). The platform
// finds a server by its class key, the default value of
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32, which names the module; the
// stand-in owns no registry, so a host installs the class store that reads
// it, and says where module files lie on this machine. Included by the
// simulated handset, the call library, the hosts and the tests; never by the
// servers. C++20, with a few C functions for hosts in other languages.
#ifndef CEPLATFORM_INPROC_H
#define CEPLATFORM_INPROC_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ceplatform.h"
#include "ceplatform_c.h"
#include "ceplatform_ext.h"

namespace ceplat {

// Reads the default value of the key HKEY_CLASSES_ROOT\<keyPath> as text
// (a string or an expandable string, not expanded): ERROR_SUCCESS with the
// text in `value`; ERROR_FILE_NOT_FOUND when there is no such key;
// ERROR_NOT_FOUND when the key has no default value; ERROR_DATATYPE_MISMATCH
// when the value is not text; any other error when no registry can be read
// now. Called from any thread, with no lock of the platform held.
using ClassKeyReader = DWORD (*)(void* pContext, WStringView keyPath, WString& value);
// Installs the class store in place of the last; a null reader removes it,
// and every activation then fails with REGDB_E_CLASSNOTREG. An activation
// that began before may still be reading through the store replaced, so its
// context must outlive that. `advice` (UTF-8) ends the explanation of a
// missing or unusable class key: how the registry gets the right one.
CEPLATFORM_API void SetClassStore(ClassKeyReader pfn, void* pContext, std::string_view advice);

// The folder the modules that class keys name are loaded from (UTF-8); empty,
// the default, is the folder libceplatform was loaded from, where the build
// and an installation put every module, as the handset keeps its modules in
// one folder. A module of the same file name that the process has loaded
// already is used wherever it came from, as the platform's loader does for a
// plain module name.
CEPLATFORM_API void SetModuleDirectory(std::string_view directory);
// The file a class key's module name stands for on this machine: the name
// itself on Windows; elsewhere "lib" and the name in lower case without its
// ".dll", with ".so" ("QuillonLink.dll" -> "libquillonlink.so"). Empty for a
// name that is not a plain file name (a path, a drive, a name starting with
// '.', a character outside printable ASCII or one a file name cannot hold), so
// that a class key can never point outside the module folder.
CEPLATFORM_API std::string ModuleFileName(WStringView module);

// The explanation of this thread's last failed CoGetClassObject or
// CoCreateInstance (UTF-8, naming the class key and the module), empty after
// a success.
CEPLATFORM_API std::string ActivationErrorText();

// A module loaded for a class key, kept until CoFreeUnusedLibraries finds
// that its DllCanUnloadNow answers S_OK.
struct LoadedServer {
  WString module;    // as the class key names it: "QuillonLink.dll"
  std::string file;  // the file loaded
  uint64_t load;     // which load of the process brought it in: a module loaded again has a new one
};
CEPLATFORM_API std::vector<LoadedServer> LoadedServers();
// Closes at once every module loaded for a class key whose DllCanUnloadNow
// answers S_OK, and every module CoFreeUnusedLibraries has retired, so that
// the next activation loads each afresh, its globals as at first load: for a
// host ending a session, when no thread is inside a server's code any more
// (every object released and every call returned). Answers the modules
// still in use, which stay loaded.
CEPLATFORM_API std::vector<LoadedServer> FreeAllLibraries();
// The modules FreeAllLibraries would keep now.
CEPLATFORM_API std::vector<LoadedServer> ModulesInUse();
// DllCanUnloadNow of the module loaded for this class; S_OK when none is.
CEPLATFORM_API HRESULT ClassCanUnloadNow(REFCLSID rclsid);

// "{786AF457-1202-47CF-A11E-C545A33D11E0}", as a class key writes it.
CEPLATFORM_API WString GuidText(const GUID& guid);

}  // namespace ceplat

extern "C" {

// For hosts in other languages, which call the exported CoCreateInstance
// itself: ActivationErrorText (UTF-8, valid until the thread's next
// activation), and ClassCanUnloadNow for the 16 bytes of a class identifier.
CEPLATFORM_C_API const char* ceplat_activation_error_text(void);
CEPLATFORM_C_API int32_t ceplat_class_can_unload_now(const void* clsid);

}  // extern "C"

#endif  // CEPLATFORM_INPROC_H
