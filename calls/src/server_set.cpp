// The servers a host holds and the Hivegate lifecycle; see server_set.h.
#include "server_set.h"

#include <dlfcn.h>

#include <mutex>
#include <shared_mutex>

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

std::shared_mutex& LifecycleLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace

bool ServerSet::Load(const std::string& directory, std::string& error, bool preferLoaded) {
  return LoadOne(m_quillonlink, Server::QuillonLink, directory, preferLoaded, error) &&
         LoadOne(m_hivegate, Server::Hivegate, directory, preferLoaded, error);
}

comhost::ComPtr<IUnknown> ServerSet::Create(Server server, std::string& error) const {
  bool ql = server == Server::QuillonLink;
  const comhost::ServerModule& module = Module(server);
  IUnknown* object = nullptr;
  if (module.Loaded()) {
    // The pointer of the interface asked for is the object's IUnknown.
    object = ql ? static_cast<IUnknown*>(static_cast<IQuillonLink*>(module.Create(CLSID_QuillonLink, IID_IQuillonLink)))
                : static_cast<IUnknown*>(static_cast<IHivegate*>(module.Create(CLSID_Hivegate, IID_IHivegate)));
  }
  if (object == nullptr) error = std::string(ql ? "QuillonLink" : "Hivegate") + " could not be created";
  return comhost::ComPtr<IUnknown>(object);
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
