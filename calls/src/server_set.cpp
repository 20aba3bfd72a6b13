// The servers a host holds and the Hivegate lifecycle; see server_set.h.
#include "server_set.h"

#include <dlfcn.h>

#include <mutex>
#include <shared_mutex>

#include "ceplatform_inproc.h"
#include "hivegate.h"
#include "quillonlink.h"

namespace server_calls {

namespace {

const char* FileName(Server server) { return server == Server::QuillonLink ? "libquillonlink.so" : "libhivegate.so"; }

bool LoadOne(comhost::ServerModule& module, Server server, const std::string& directory, bool preferLoaded,
             std::string& error) {
  if (module.Loaded()) return true;
  const char* file = FileName(server);
  std::string path = directory + "/" + file;
  if (preferLoaded) {
    if (void* loaded = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD)) {
      ::dlclose(loaded);
      path = file;
    }
  }
  return module.Load(path, error);
}

bool IsLifecycle(Server server, const MethodInfo& method) {
  return server == Server::Hivegate && (method.name == "Initialize" || method.name == "Uninitialize");
}

}  // namespace

std::shared_mutex& LifecycleLock() {
  static std::shared_mutex lock;
  return lock;
}

namespace {}  // namespace

bool ServerSet::Load(const std::string& directory, std::string& error, bool preferLoaded) {
  return LoadOne(m_quillonlink, Server::QuillonLink, directory, preferLoaded, error) &&
         LoadOne(m_hivegate, Server::Hivegate, directory, preferLoaded, error);
}

comhost::ComPtr<IUnknown> ServerSet::Create(Server server, std::string& error) const {
  bool ql = server == Server::QuillonLink;
  const CLSID& clsid = ql ? CLSID_QuillonLink : CLSID_Hivegate;
  const IID& iid = ql ? IID_IQuillonLink : IID_IHivegate;
  const comhost::ServerModule& module = Module(server);
  std::string name = ql ? "QuillonLink" : "Hivegate";
  HRESULT hr = S_OK;
  void* pv = nullptr;
  if (module.Loaded()) pv = module.Create(clsid, iid, &hr);
  else hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &pv);
  if (FAILED(hr) || pv == nullptr) {
    error = name + " could not be created: " + comhost::HresultName(hr);
    if (!module.Loaded()) error += " from CoCreateInstance: " + ceplat::ActivationErrorText();
    return comhost::ComPtr<IUnknown>();
  }
  // The pointer of the interface asked for is the object's IUnknown.
  return comhost::ComPtr<IUnknown>(ql ? static_cast<IUnknown*>(static_cast<IQuillonLink*>(pv))
                                      : static_cast<IUnknown*>(static_cast<IHivegate*>(pv)));
}

HRESULT ServerSet::CanUnloadNow(Server server) const {
  const comhost::ServerModule& module = Module(server);
  if (module.Loaded()) return module.CanUnloadNow();
  return ceplat::ClassCanUnloadNow(server == Server::QuillonLink ? CLSID_QuillonLink : CLSID_Hivegate);
}

const comhost::ServerModule& ServerSet::Module(Server server) const {
  return server == Server::QuillonLink ? m_quillonlink : m_hivegate;
}

HostCall CallAsHostsDo(Server server, const MethodInfo& method, const std::vector<ArgValue>& args, const Runner& run) {
  HostCall made;
  if (IsLifecycle(server, method)) {
    std::unique_lock alone(LifecycleLock());
    made.call = run(method, args);
    return made;
  }
  if (!NeedsInitialize(server, method)) {
    made.call = run(method, args);
    return made;
  }
  {
    std::unique_lock alone(LifecycleLock());
    made.initialize = run(*FindMethod(server, "Initialize"), {});
  }
  {
    std::shared_lock together(LifecycleLock());
    made.call = run(method, args);
  }
  {
    std::unique_lock alone(LifecycleLock());
    made.uninitialize = run(*FindMethod(server, "Uninitialize"), {});
  }
  return made;
}

}  // namespace server_calls
