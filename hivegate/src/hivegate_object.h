// CHivegate, the service object of Hivegate, and the module state its
// registry methods share. Methods live in lifecycle.cpp, registry_access.cpp
// and version_services.cpp.
#ifndef HIVEGATE_OBJECT_H
#define HIVEGATE_OBJECT_H

#include "comserver.h"
#include "driver_open.h"
#include "hivegate.h"
#include "portable.h"

class CHivegate : public ServiceObject<CHivegate, IHivegate> {
 public:
  static const IID& InterfaceId() { return IID_IHivegate; }

  HRESULT STDMETHODCALLTYPE RegistryGetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD* pValue,
                                             DWORD* pResult);
  HRESULT STDMETHODCALLTYPE RegistrySetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD dwValue,
                                             DWORD* pResult);
  HRESULT STDMETHODCALLTYPE RegistryGetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                              LPWSTR pszValue, DWORD* pResult);
  HRESULT STDMETHODCALLTYPE RegistrySetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                              LPCWSTR pszValue, DWORD* pResult);
  HRESULT STDMETHODCALLTYPE Initialize(LONG* pCount);
  HRESULT STDMETHODCALLTYPE Uninitialize(LONG* pCount);
  HRESULT STDMETHODCALLTYPE QueryDriverDword(DWORD* pValue);
  HRESULT STDMETHODCALLTYPE GetVersionInfo(LPCWSTR pszSearchKey, LPWSTR pszData, DWORD* pResult);
  HRESULT STDMETHODCALLTYPE IsAPNeedUpdate(LPCWSTR pszApp, DWORD* pExist);
  HRESULT STDMETHODCALLTYPE LaunchAP(LPCWSTR pszApp, DWORD* pResult);

 private:
  // Reserved; no operation initialises, reads or writes it.
  BYTE m_rgbReserved[520] QH_UNUSED_FIELD;
};

// Initialisation count: changed by Initialize and Uninitialize with plain
// (relaxed) loads and stores, never a read-modify-write.
extern LONG g_cInit;
// Serialises the registry methods; initialised exactly while g_cInit > 0,
// all zero otherwise.
extern CRITICAL_SECTION g_csRegistry;

// The registry gate, false while the registry methods must return E_FAIL: the
// count is tested for 0 and, as our choice for an over-released module, for
// any count below 0, where the section is not initialised and must not be
// touched. A relaxed load, as lifecycle.cpp's are. Inline, like the open
// below: every registry call passes both.
inline bool RegistryGateOpen() { return QH_LOAD_RELAXED(g_cInit) > 0; }

// Opens a Hivegate device: no sharing; only INVALID_HANDLE_VALUE is a failed
// open.
inline HANDLE OpenHivegateDevice(LPCWSTR pszName) { return OpenDriver(pszName, 0 /* no sharing */); }

#endif  // HIVEGATE_OBJECT_H
