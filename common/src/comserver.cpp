// The class factory and the four exports of a deliverable. Compiled into each
// server library, so that each has its own counters; the class comes from
// that library's g_ServerClass. The frame writes no debug output.
#include <atomic>

#include "comserver.h"

LONG g_cObjects = 0;
LONG g_cLocks = 0;

namespace {

class CClassFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    if (IsSameGuid(riid, IID_IUnknown) || IsSameGuid(riid, IID_IClassFactory)) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

  ULONG STDMETHODCALLTYPE Release() override {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0) return static_cast<ULONG>(cRef);
    delete this;
    return 0;
  }

  // The address is tested before the outer object; a refused aggregation or
  // a failed allocation leaves the caller's pointer as it was.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_INVALIDARG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    IUnknown* pObject = g_ServerClass.pfnCreate();
    if (pObject == nullptr) return E_OUTOFMEMORY;
    // The creation reference goes whatever QueryInterface says: on success
    // the caller holds the only reference, on failure the object is gone.
    HRESULT hr = pObject->QueryInterface(riid, ppv);
    pObject->Release();
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock) {
      InterlockedIncrement(&g_cLocks);
    } else {
      InterlockedDecrement(&g_cLocks);
    }
    return S_OK;
  }

 private:
  LONG m_cRef = 1;
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
  if (!IsSameGuid(rclsid, *g_ServerClass.pclsid)) return CLASS_E_CLASSNOTAVAILABLE;
  CClassFactory* pFactory = new (std::nothrow) CClassFactory;
  if (pFactory == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = pFactory->QueryInterface(riid, ppv);
  pFactory->Release();
  return hr;
}

STDAPI DllCanUnloadNow(void) {
  // A snapshot: two plain (relaxed) reads, no lock; the counters may change
  // as soon as they are read.
  if (std::atomic_ref<LONG>(g_cObjects).load(std::memory_order_relaxed) != 0) return S_FALSE;
  if (std::atomic_ref<LONG>(g_cLocks).load(std::memory_order_relaxed) != 0) return S_FALSE;
  return S_OK;
}

STDAPI DllRegisterServer(void) { return S_OK; }

STDAPI DllUnregisterServer(void) { return S_OK; }
