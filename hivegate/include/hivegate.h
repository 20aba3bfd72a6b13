// IHivegate, the registry and version interface of Hivegate, with its class
// and interface identifiers. Shared by the server, its hosts and the tests;
// the method table's order and argument lists are fixed.
#ifndef HIVEGATE_H
#define HIVEGATE_H

#include "ceplatform.h"

// The identifiers are constants of each translation unit that includes this
// header (C++03 and C++20 alike); they are compared by value, never by address.
// {020CF84D-5946-4C9B-A066-8C9EC348DEDD}
const CLSID CLSID_Hivegate = {0x020CF84D, 0x5946, 0x4C9B, {0xA0, 0x66, 0x8C, 0x9E, 0xC3, 0x48, 0xDE, 0xDD}};
// {BB2013C7-A917-4D43-B918-62CD659521EE}
const IID IID_IHivegate = {0xBB2013C7, 0xA917, 0x4D43, {0xB9, 0x18, 0x62, 0xCD, 0x65, 0x95, 0x21, 0xEE}};

// Root-key indices of the registry methods.
#define HG_ROOT_CLASSES_ROOT 0
#define HG_ROOT_CURRENT_USER 1
#define HG_ROOT_LOCAL_MACHINE 2
#define HG_ROOT_USERS 3

// Text buffers that a method writes into hold this many units.
#define HG_TEXT_CCH 260

struct IHivegate : public IUnknown {
  // Slots 3 to 6: registry values through the registry driver; E_FAIL until
  // Initialize, then S_OK with the outcome in *pResult.
  virtual HRESULT STDMETHODCALLTYPE RegistryGetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                     DWORD* pValue, DWORD* pResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegistrySetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                     DWORD dwValue, DWORD* pResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegistryGetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      LPWSTR pszValue, DWORD* pResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegistrySetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      LPCWSTR pszValue, DWORD* pResult) = 0;
  // Slots 7 and 8: the module's initialisation count.
  virtual HRESULT STDMETHODCALLTYPE Initialize(LONG* pCount) = 0;
  virtual HRESULT STDMETHODCALLTYPE Uninitialize(LONG* pCount) = 0;
  // Slots 9 to 12: version and application services; S_OK always.
  virtual HRESULT STDMETHODCALLTYPE QueryDriverDword(DWORD* pValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVersionInfo(LPCWSTR pszSearchKey, LPWSTR pszData, DWORD* pResult) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsAPNeedUpdate(LPCWSTR pszApp, DWORD* pExist) = 0;
  virtual HRESULT STDMETHODCALLTYPE LaunchAP(LPCWSTR pszApp, DWORD* pResult) = 0;
};

#endif  // HIVEGATE_H
