// The COM server frame shared by both deliverables: the IUnknown part of the
// service object, the module counters and the deliverable's class entry.
//
// Each deliverable compiles common/src/comserver.cpp (the class factory and
// the four exports) into its own library and defines g_ServerClass once, so
// every library has its own g_cObjects and g_cLocks in its own static data.
#ifndef COMSERVER_H
#define COMSERVER_H

#include <string.h>

#include <new>

#include "ceplatform.h"
#include "portable.h"

// The servers are C++03; a build that compiles them otherwise has lost its
// settings.
#if __cplusplus >= 201103L
#error "the servers are built as C++03"
#endif

// Service objects alive in this library; factories do not count.
extern LONG g_cObjects;
// LockServer locks held on this library; may go below zero.
extern LONG g_cLocks;

// The one creatable class of a deliverable: its class identifier and a
// function that makes a new service object holding one reference, or returns
// null when memory runs out.
struct ServerClass {
  const CLSID* pclsid;
  IUnknown* (*pfnCreate)();
};
extern const ServerClass g_ServerClass;

// Identifiers are compared as 16 raw bytes.
inline bool IsSameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// The IUnknown part of every object of the frame: the interface table, then
// the reference count, 1 at creation. QueryInterface accepts IID_IUnknown
// (compared first) and TDerived::InterfaceId(); the object deletes itself at
// its last Release. The destructor is virtual, as C++03 has no way to say
// that a class is the last of its line; its slots come after the
// interface's, so the interface table is the interface's own.
template <class TDerived, class TInterface>
class ComObject : public TInterface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) {
    if (ppv == NULL) return E_INVALIDARG;
    if (IsSameGuid(riid, IID_IUnknown) || IsSameGuid(riid, TDerived::InterfaceId())) {
      *ppv = static_cast<TInterface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

  ULONG STDMETHODCALLTYPE Release() {
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0) return static_cast<ULONG>(cRef);
    delete static_cast<TDerived*>(this);
    return 0;
  }

 protected:
  ComObject() : m_cRef(1) {}
  virtual ~ComObject() {}

 private:
  LONG m_cRef;
};

// A service object: counted in g_cObjects from its construction until its
// destruction at the last Release, before its memory is freed. TDerived's
// own fields follow the reference count; TDerived names its interface
// identifier in a static InterfaceId() (a C++03 template cannot take the
// identifier, which the public header gives internal linkage).
template <class TDerived, class TInterface>
class ServiceObject : public ComObject<TDerived, TInterface> {
 public:
  // A new object holding one reference, or null when memory runs out.
  static IUnknown* Create() { return new (std::nothrow) TDerived; }

 protected:
  ServiceObject() { InterlockedIncrement(&g_cObjects); }
  ~ServiceObject() { InterlockedDecrement(&g_cObjects); }
};

#endif  // COMSERVER_H
