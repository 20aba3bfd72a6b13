// The class factory and the four exports of a deliverable. Compiled into each
// server library, so that each has its own counters; the class comes from
// that library's g_ServerClass. The frame writes no debug output.
#include "comserver.h"

LONG g_cObjects = 0;
LONG g_cLocks = 0;

namespace {

// The class factory; it counts in no module counter.
class CClassFactory : public ComObject<CClassFactory, IClassFactory> {
 public:
  static const IID& InterfaceId() { return IID_IClassFactory; }

  // The address is tested before the outer object; a refused aggregation or
  // a failed allocation leaves the caller's pointer as it was.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (ppv == NULL) return E_INVALIDARG;
    if (pUnkOuter != NULL) return CLASS_E_NOAGGREGATION;
    IUnknown* pObject = g_ServerClass.pfnCreate();
    if (pObject == NULL) return E_OUTOFMEMORY;
    // The creation reference goes whatever QueryInterface says: on success
    // the caller holds the only reference, on failure the object is gone.
    HRESULT hr = pObject->QueryInterface(riid, ppv);
    pObject->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) {
    if (fLock) {
      InterlockedIncrement(&g_cLocks);
    } else {
      InterlockedDecrement(&g_cLocks);
    }
    return S_OK;
  }
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!IsSameGuid(rclsid, *g_ServerClass.pclsid)) return CLASS_E_CLASSNOTAVAILABLE;
  CClassFactory* pFactory = new (std::nothrow) CClassFactory;
  if (pFactory == NULL) return E_OUTOFMEMORY;
  HRESULT hr = pFactory->QueryInterface(riid, ppv);
  pFactory->Release();
  return hr;
}

STDAPI DllCanUnloadNow(void) {
  // A snapshot: two plain (relaxed) reads, no lock; the counters may change
  // as soon as they are read.
  if (QH_LOAD_RELAXED(g_cObjects) != 0) return S_FALSE;
  if (QH_LOAD_RELAXED(g_cLocks) != 0) return S_FALSE;
  return S_OK;
}

STDAPI DllRegisterServer(void) { return S_OK; }

STDAPI DllUnregisterServer(void) { return S_OK; }
