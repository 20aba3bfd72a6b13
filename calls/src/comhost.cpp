// Loading a server through its exports; see comhost.h.
#include "comhost.h"

#include <dlfcn.h>

#include <cstdio>

namespace comhost {

// Loads a server library with the dynamic loader, resolves its four exports into function pointers
// and makes objects through the library's class factory. Load must succeed before the export
// wrappers or Create are called, and they must not be called after Unload, since they jump
// straight through those pointers. Destroying a ServerModule does not close the library, so
// objects made from it keep their code mapped.
ServerModule::~ServerModule() = default;  // a server stays loaded unless unloaded on purpose

bool ServerModule::Load(const std::string& path, std::string& error) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror may answer null, and a std::string cannot be assigned from null, hence the fallback
    // text.
    const char* reason = dlerror();
    error = reason ? reason : "cannot load " + path;
    return false;
  }
  auto find = [&](const char* name) { return dlsym(module, name); };
  m_pfnGetClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(find("DllGetClassObject"));
  m_pfnCanUnloadNow = reinterpret_cast<HRESULT (*)()>(find("DllCanUnloadNow"));
  m_pfnRegister = reinterpret_cast<HRESULT (*)()>(find("DllRegisterServer"));
  m_pfnUnregister = reinterpret_cast<HRESULT (*)()>(find("DllUnregisterServer"));
  if (!m_pfnGetClassObject || !m_pfnCanUnloadNow || !m_pfnRegister || !m_pfnUnregister) {
    error = path + " does not export the four entry points of a server";
    dlclose(module);
    return false;
  }
  // Set only after all four exports were found, so a failed Load never turns Loaded() true.
  m_module = module;
  return true;
}

void ServerModule::Unload() {
  if (m_module != nullptr) dlclose(m_module);
  m_module = nullptr;
}

void* ServerModule::Create(REFCLSID rclsid, REFIID riid, HRESULT* phr) const {
  IClassFactory* pFactory = nullptr;
  HRESULT hr = GetClassObject(rclsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory));
  void* pv = nullptr;
  if (SUCCEEDED(hr)) {
    hr = pFactory->CreateInstance(nullptr, riid, &pv);
    // The factory is needed only for CreateInstance, so its reference is dropped whether or not
    // that succeeded.
    pFactory->Release();
  }
  if (phr != nullptr) *phr = hr;
  // On failure the caller gets null, whatever the server left in pv.
  return SUCCEEDED(hr) ? pv : nullptr;
}

std::string HresultName(HRESULT hr) {
  switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_FAIL: return "E_FAIL";
    case E_INVALIDARG: return "E_INVALIDARG";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_POINTER: return "E_POINTER";
    case CLASS_E_NOAGGREGATION: return "CLASS_E_NOAGGREGATION";
    case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
    case REGDB_E_READREGDB: return "REGDB_E_READREGDB";
    case REGDB_E_CLASSNOTREG: return "REGDB_E_CLASSNOTREG";
    case CO_E_DLLNOTFOUND: return "CO_E_DLLNOTFOUND";
    case CO_E_ERRORINDLL: return "CO_E_ERRORINDLL";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(hr));
      return buf;
    }
  }
}

}  // namespace comhost
