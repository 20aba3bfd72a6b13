// A stand-in for the Windows CE 7 SDK's objbase.h, for the Visual C++-mode
// build of the servers only: the COM base types an in-process server needs,
// written by us from COM's documented binary interface (a GUID's 16 bytes,
// the slot orders of IUnknown and IClassFactory). No SDK header was copied.
// The two interface identifiers are defined in platform/ce7/src/uuid.cpp, as
// the SDK's uuid.lib would give them.
#ifndef CE7_OBJBASE_H
#define CE7_OBJBASE_H

#include <windows.h>

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef char ce7_guid_is_16_bytes[sizeof(GUID) == 16 ? 1 : -1];

// Slot order is COM's: the three methods of IUnknown, then the interface's.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

EXTERN_C const IID IID_IUnknown;
EXTERN_C const IID IID_IClassFactory;

#endif  // CE7_OBJBASE_H
