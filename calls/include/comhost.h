// What a host does to use a server: load the library, find its four exports,
// get the class factory, create the object with the interface it wants. Used
// by the handset command and by the tests, which drive the servers exactly as
// an application does.
#ifndef COMHOST_H
#define COMHOST_H

#include <string>

#include "ceplatform.h"

namespace comhost {

class ServerModule {
 public:
  ServerModule() = default;
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // Loads the library; false with a one-line reason when it cannot be loaded
  // or lacks one of the four exports.
  bool Load(const std::string& path, std::string& error);
  // Unloads the library; only once DllCanUnloadNow said S_OK.
  void Unload();
  bool Loaded() const { return m_module != nullptr; }

  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) const {
    return m_pfnGetClassObject(rclsid, riid, ppv);
  }
  HRESULT CanUnloadNow() const { return m_pfnCanUnloadNow(); }
  HRESULT RegisterServer() const { return m_pfnRegister(); }
  HRESULT UnregisterServer() const { return m_pfnUnregister(); }

  // DllGetClassObject for IClassFactory, CreateInstance with no outer
  // object, the factory released: the interface, or null with *phr set.
  void* Create(REFCLSID rclsid, REFIID riid, HRESULT* phr = nullptr) const;

 private:
  void* m_module = nullptr;
  HRESULT (*m_pfnGetClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*m_pfnCanUnloadNow)() = nullptr;
  HRESULT (*m_pfnRegister)() = nullptr;
  HRESULT (*m_pfnUnregister)() = nullptr;
};

// Holds one COM reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : m_p(p) {}
  explicit ComPtr(void* p) : m_p(static_cast<T*>(p)) {}
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      m_p = o.m_p;
      o.m_p = nullptr;
    }
    return *this;
  }
  T* operator->() const { return m_p; }
  T* Get() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  void Reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }
  // Gives up the reference to the caller.
  [[nodiscard]] T* Release() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

 private:
  T* m_p = nullptr;
};

// The name of a result code: "S_OK", "E_INVALIDARG", ... or "0x%08X".
std::string HresultName(HRESULT hr);

}  // namespace comhost

#endif  // COMHOST_H
