// In-process servers made from their class identifiers, as the platform's COM
// library makes them. CoGetClassObject reads the class key through the class
// store the host installed, maps the module it names to this machine's file,
// loads it (once: a module stays loaded until CoFreeUnusedLibraries finds its
// DllCanUnloadNow S_OK) and asks its DllGetClassObject; CoCreateInstance goes
// on to the factory's CreateInstance. See ceplatform_inproc.h.
//
// A module in use by an activation is pinned, so that CoFreeUnusedLibraries
// on another thread never unloads it between DllGetClassObject and
// CreateInstance: the frame's DllCanUnloadNow counts objects and locks, not
// factories, and says S_OK in that gap. The module list's lock is held while
// a module loads and while DllCanUnloadNow runs, never while the class store
// reads or a server's factory runs.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "ceplatform_inproc.h"
#include "ceplatform_roots.h"
#include "module_loader.h"

namespace ceplat::detail {
namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

struct Module {
  WString name;          // as the class key that first named it
  std::string fileName;  // "libquillonlink.so": modules are told apart by it
  std::string path;
  void* handle = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
  uint64_t load = 0;
  unsigned pins = 0;
  std::vector<CLSID> classes;  // those its DllGetClassObject has served
};

struct State {
  std::mutex mutex;
  ClassKeyReader read = nullptr;
  void* context = nullptr;
  std::shared_ptr<const std::string> advice = std::make_shared<const std::string>();
  std::string directory;  // empty: OwnDirectory()
  std::vector<std::unique_ptr<Module>> modules;
  uint64_t loads = 0;
  // Modules CoFreeUnusedLibraries has taken out of the list, still mapped:
  // the thread whose Release let DllCanUnloadNow say S_OK may still be
  // returning through the module's code when it does. Each is closed at a
  // later call once kUnloadDelay has passed, as the platform's own COM
  // library delays an unload for the same reason. A module activated again
  // before then is opened again and shares the retired one's mapping, its
  // globals included, as a module the unload has not reached yet does.
  struct Retired {
    void* handle;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Retired> retired;
};

constexpr std::chrono::seconds kUnloadDelay(2);

// Never destroyed: a module may be asked for a factory while the process ends.
State& Modules() {
  static State& state = *new State;
  return state;
}

thread_local std::string t_error;

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// Records why an activation failed and answers its code.
HRESULT Fail(HRESULT hr, std::string text) {
  t_error = std::move(text);
  return hr;
}

// What an activation needs of a class: its key, and the module the key
// names, pinned. The texts of a failure are made only when it fails.
struct Activation {
  WString keyPath;  // below HKEY_CLASSES_ROOT
  std::shared_ptr<const std::string> advice;
  Module* module = nullptr;

  // "HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32"
  std::string Key() const { return std::string(RegistryRootByIndex(0)->name) + "\\" + ToUtf8(keyPath); }
  std::string Advised(std::string text) const { return advice->empty() ? text : text + "; " + *advice; }
};

// Reads the class key, loads or finds its module and pins it.
HRESULT Resolve(REFCLSID rclsid, Activation& a) {
  a.keyPath = u"CLSID\\" + GuidText(rclsid) + u"\\InprocServer32";
  State& s = Modules();
  ClassKeyReader read;
  void* context;
  {
    std::lock_guard lock(s.mutex);
    read = s.read;
    context = s.context;
    a.advice = s.advice;
  }
  if (read == nullptr)
    return Fail(REGDB_E_CLASSNOTREG, "no class store is installed, so no class key can be read (" + a.Key() + ")");
  WString value;
  DWORD rc = read(context, a.keyPath, value);
  switch (rc) {
    case ERROR_SUCCESS: break;
    case ERROR_FILE_NOT_FOUND: return Fail(REGDB_E_CLASSNOTREG, a.Advised("no class key " + a.Key()));
    case ERROR_NOT_FOUND:
      return Fail(REGDB_E_CLASSNOTREG,
                  a.Advised("the class key " + a.Key() + " has no default value naming the module"));
    case ERROR_DATATYPE_MISMATCH:
      return Fail(REGDB_E_CLASSNOTREG, a.Advised("the default value of the class key " + a.Key() + " is not text"));
    default:
      return Fail(REGDB_E_READREGDB, "the class key " + a.Key() + " cannot be read (error " + std::to_string(rc) + ")");
  }
  if (value.empty())
    return Fail(REGDB_E_CLASSNOTREG,
                a.Advised("the class key " + a.Key() + " names no module (its default value is empty)"));
  std::string fileName = ModuleFileName(value);
  auto named = [&] { return "\"" + ToUtf8(value) + "\""; };
  if (fileName.empty())
    return Fail(CO_E_DLLNOTFOUND, a.Advised("the class key " + a.Key() + " names " + named() +
                                            ", which is not a module's plain file name"));

  std::lock_guard lock(s.mutex);
  for (const std::unique_ptr<Module>& m : s.modules) {
    if (m->fileName == fileName) {
      ++m->pins;
      a.module = m.get();
      return S_OK;
    }
  }
  std::string directory = s.directory.empty() ? OwnDirectory() : s.directory;
  auto m = std::make_unique<Module>();
  std::string reason;
  m->handle = OpenModule(fileName, directory, m->path, reason);
  if (m->handle == nullptr)
    return Fail(CO_E_DLLNOTFOUND, a.Advised(named() + ", which the class key " + a.Key() + " names, does not load as " +
                                            fileName + " from " + directory + ": " + reason));
  m->getClassObject = reinterpret_cast<GetClassObjectFn>(FindExport(m->handle, "DllGetClassObject"));
  m->canUnloadNow = reinterpret_cast<CanUnloadNowFn>(FindExport(m->handle, "DllCanUnloadNow"));
  if (m->getClassObject == nullptr || m->canUnloadNow == nullptr) {
    CloseModule(m->handle);
    return Fail(CO_E_ERRORINDLL, a.Advised(m->path + ", which the class key " + a.Key() +
                                           " names, exports no DllGetClassObject and DllCanUnloadNow: it is no "
                                           "in-process server"));
  }
  m->name = value;
  m->fileName = fileName;
  m->load = ++s.loads;
  m->pins = 1;
  a.module = m.get();
  s.modules.push_back(std::move(m));
  return S_OK;
}

void Unpin(Module* module) {
  std::lock_guard lock(Modules().mutex);
  --module->pins;
}

// DllGetClassObject of the pinned module, the class recorded on success.
HRESULT GetFactory(const Activation& a, REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  HRESULT hr = a.module->getClassObject(rclsid, riid, ppv);
  if (SUCCEEDED(hr)) {
    std::lock_guard lock(Modules().mutex);
    std::vector<CLSID>& classes = a.module->classes;
    bool known = false;
    for (const CLSID& c : classes) known = known || SameGuid(c, rclsid);
    if (!known) classes.push_back(rclsid);
    return hr;
  }
  std::string text = "DllGetClassObject of " + a.module->path + " answered " + Hex(hr);
  if (hr == CLASS_E_CLASSNOTAVAILABLE)
    text = a.Advised(text + ": it does not serve the class its key " + a.Key() + " names it for");
  return Fail(hr, text);
}

bool InprocContext(DWORD dwClsContext, COSERVERINFO* pServerInfo) {
  return (dwClsContext & CLSCTX_INPROC_SERVER) != 0 && pServerInfo == nullptr;
}

std::string NotInproc(REFCLSID rclsid, DWORD dwClsContext) {
  char context[16];
  std::snprintf(context, sizeof(context), "0x%X", static_cast<unsigned>(dwClsContext));
  return "only in-process servers (CLSCTX_INPROC_SERVER, on this machine) are made here: the class " +
         ToUtf8(GuidText(rclsid)) + " was asked for in the context " + context;
}

}  // namespace
}  // namespace ceplat::detail

namespace ceplat {

using namespace detail;

void SetClassStore(ClassKeyReader pfn, void* pContext, std::string_view advice) {
  State& s = Modules();
  std::lock_guard lock(s.mutex);
  s.read = pfn;
  s.context = pfn == nullptr ? nullptr : pContext;
  s.advice = std::make_shared<const std::string>(pfn == nullptr ? std::string_view() : advice);
}

void SetModuleDirectory(std::string_view directory) {
  State& s = Modules();
  std::lock_guard lock(s.mutex);
  s.directory = std::string(directory);
}

std::string ModuleFileName(WStringView module) {
  if (module.empty() || module.front() == u'.') return std::string();
  std::string name;
  for (char16_t unit : module) {
    // Printable ASCII, without what a path or a drive is made of and the
    // characters that Windows file names cannot hold.
    if (unit < 0x20 || unit > 0x7E || std::strchr("\\/:*?\"<>|", static_cast<char>(unit)) != nullptr)
      return std::string();
    name += static_cast<char>(unit);
  }
#if defined(_WIN32)
  return name;
#else
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  return "lib" + name + ".so";
#endif
}

std::string ActivationErrorText() { return t_error; }

std::vector<LoadedServer> LoadedServers() {
  State& s = Modules();
  std::lock_guard lock(s.mutex);
  std::vector<LoadedServer> out;
  for (const std::unique_ptr<Module>& m : s.modules) out.push_back({m->name, m->path, m->load});
  return out;
}

std::vector<LoadedServer> FreeAllLibraries() {
  State& s = Modules();
  std::vector<void*> closing;
  std::vector<LoadedServer> inUse;
  {
    std::lock_guard lock(s.mutex);
    for (const State::Retired& r : s.retired) closing.push_back(r.handle);
    s.retired.clear();
    for (auto it = s.modules.begin(); it != s.modules.end();) {
      if ((*it)->pins == 0 && (*it)->canUnloadNow() == S_OK) {
        closing.push_back((*it)->handle);
        it = s.modules.erase(it);
      } else {
        inUse.push_back({(*it)->name, (*it)->path, (*it)->load});
        ++it;
      }
    }
  }
  for (void* handle : closing) CloseModule(handle);
  return inUse;
}

std::vector<LoadedServer> ModulesInUse() {
  State& s = Modules();
  std::lock_guard lock(s.mutex);
  std::vector<LoadedServer> inUse;
  for (const std::unique_ptr<Module>& m : s.modules)
    if (m->pins != 0 || m->canUnloadNow() != S_OK) inUse.push_back({m->name, m->path, m->load});
  return inUse;
}

HRESULT ClassCanUnloadNow(REFCLSID rclsid) {
  State& s = Modules();
  std::lock_guard lock(s.mutex);
  for (const std::unique_ptr<Module>& m : s.modules)
    for (const CLSID& c : m->classes)
      if (SameGuid(c, rclsid)) return m->canUnloadNow();
  return S_OK;
}

WString GuidText(const GUID& guid) {
  // Built for every activation: by hand rather than by the formatter.
  WString text;
  text.reserve(38);
  auto hex = [&](uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) text += u"0123456789ABCDEF"[(value >> shift) & 0xF];
  };
  text += u'{';
  hex(guid.Data1, 8);
  text += u'-';
  hex(guid.Data2, 4);
  text += u'-';
  hex(guid.Data3, 4);
  text += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text += u'-';
    hex(guid.Data4[i], 2);
  }
  text += u'}';
  return text;
}

}  // namespace ceplat

using namespace ceplat::detail;

extern "C" HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                                                   REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return Fail(E_INVALIDARG, "CoGetClassObject was given no address for the interface");
  *ppv = nullptr;
  if (!InprocContext(dwClsContext, pServerInfo)) return Fail(REGDB_E_CLASSNOTREG, NotInproc(rclsid, dwClsContext));
  Activation a;
  HRESULT hr = Resolve(rclsid, a);
  if (FAILED(hr)) return hr;
  hr = GetFactory(a, rclsid, riid, ppv);
  Unpin(a.module);
  if (SUCCEEDED(hr)) t_error.clear();
  return hr;
}

extern "C" HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                                   REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return Fail(E_POINTER, "CoCreateInstance was given no address for the interface");
  *ppv = nullptr;
  if (!InprocContext(dwClsContext, nullptr)) return Fail(REGDB_E_CLASSNOTREG, NotInproc(rclsid, dwClsContext));
  Activation a;
  HRESULT hr = Resolve(rclsid, a);
  if (FAILED(hr)) return hr;
  IClassFactory* factory = nullptr;
  hr = GetFactory(a, rclsid, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  if (SUCCEEDED(hr)) {
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr)) {
      *ppv = nullptr;
      Fail(hr, "the class factory of " + a.module->path + " answered " + Hex(hr) + " to CreateInstance");
    }
  }
  Unpin(a.module);
  if (SUCCEEDED(hr)) t_error.clear();
  return hr;
}

extern "C" void STDAPICALLTYPE CoFreeUnusedLibraries(void) {
  State& s = Modules();
  std::vector<void*> closing;
  {
    std::lock_guard lock(s.mutex);
    auto now = std::chrono::steady_clock::now();
    for (auto it = s.retired.begin(); it != s.retired.end();) {
      if (now - it->since < kUnloadDelay) {
        ++it;
        continue;
      }
      closing.push_back(it->handle);
      it = s.retired.erase(it);
    }
    // Out of the list, nothing can reach them any more: the next activation
    // loads the module anew.
    for (auto it = s.modules.begin(); it != s.modules.end();) {
      if ((*it)->pins == 0 && (*it)->canUnloadNow() == S_OK) {
        s.retired.push_back({(*it)->handle, now});
        it = s.modules.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (void* handle : closing) CloseModule(handle);
}

extern "C" const char* ceplat_activation_error_text(void) { return t_error.c_str(); }

extern "C" int32_t ceplat_class_can_unload_now(const void* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  CLSID c;
  std::memcpy(&c, clsid, sizeof(c));
  return ceplat::ClassCanUnloadNow(c);
}
