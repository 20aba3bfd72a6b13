// POST /api/call; see calls.h. The servers are the process's own: the
// libraries an application loaded are found by name, or else loaded from
// beside libhandset, and an object is made for each call and released after
// it, so that between calls the application's DllCanUnloadNow is as its own
// objects leave it. Hivegate's registry methods are called
// between an Initialize and an Uninitialize, as an application calls them
// (both are in the answer); WaitEvent_QWERTY, which blocks, is refused. The answer is the call runner's JSON, with the
// debug lines the call wrote on its thread.
#include "calls.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "comhost.h"
#include "hivegate.h"
#include "log_buffer.h"
#include "quillonlink.h"
#include "server_calls.h"

namespace handset::control {

namespace {

std::string LibraryDirectory() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&MakeCallFunction), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The libraries stay loaded once loaded, as a host leaves them.
class Servers {
 public:
  // A new object of the server's class, which the caller releases; null
  // with `error` set when there is none.
  IUnknown* Create(server_calls::Server server, std::string& error) {
    std::lock_guard lock(m_mutex);
    bool ql = server == server_calls::Server::QuillonLink;
    comhost::ServerModule& module = ql ? m_quillonlink : m_hivegate;
    const char* file = ql ? "libquillonlink.so" : "libhivegate.so";
    if (!module.Loaded()) {
      // The library the application loaded, if it did; else the one beside
      // this library.
      std::string path = file;
      if (void* loaded = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD)) ::dlclose(loaded);
      else path = LibraryDirectory() + "/" + file;
      if (!module.Load(path, error)) return nullptr;
    }
    IUnknown* itf = ql ? static_cast<IUnknown*>(static_cast<IQuillonLink*>(module.Create(CLSID_QuillonLink, IID_IQuillonLink)))
                       : static_cast<IUnknown*>(static_cast<IHivegate*>(module.Create(CLSID_Hivegate, IID_IHivegate)));
    if (itf == nullptr) error = std::string(ql ? "QuillonLink" : "Hivegate") + " could not be created";
    return itf;
  }

 private:
  std::mutex m_mutex;
  comhost::ServerModule m_quillonlink, m_hivegate;
};

nlohmann::json Run(server_calls::Server server, void* itf, const server_calls::MethodInfo& method,
                   const std::vector<server_calls::ArgValue>& args) {
  server_calls::CallResult result;
  {
    LogHub::Capture capture;
    result = server_calls::Invoke(server, itf, method, args);
    result.debugLines = capture.Lines();
  }
  return server_calls::ToJsonValue(result);
}

}  // namespace

CallFn MakeCallFunction() {
  auto servers = std::make_shared<Servers>();
  return [servers](const std::string& serverName, const std::string& methodName, const std::vector<std::string>& args,
                   nlohmann::json& answer, std::string& error) {
    server_calls::Server server;
    if (!server_calls::ParseServer(serverName, server)) {
      error = "unknown server '" + server_calls::EscapeControls(serverName) + "' (quillonlink or hivegate)";
      return false;
    }
    const server_calls::MethodInfo* method = server_calls::FindMethod(server, methodName);
    if (method == nullptr) {
      error = std::string("unknown method '") + server_calls::EscapeControls(methodName) + "' of " +
              server_calls::InterfaceName(server);
      return false;
    }
    // A wait for the keyboard would hold one of the endpoint's threads until
    // the next slide, and the endpoint could not close meanwhile; the
    // application's (or handset serve's) monitor waits, and /api/log shows
    // what it sees.
    if (server == server_calls::Server::QuillonLink && method->name == "WaitEvent_QWERTY") {
      error = "WaitEvent_QWERTY blocks until the keyboard slides; it is not called through the endpoint "
              "(the monitor of the application or of handset serve waits; follow /api/log)";
      return false;
    }
    std::vector<server_calls::ArgValue> values;
    try {
      values = server_calls::ParseArguments(*method, args);
    } catch (const server_calls::CallError& e) {
      error = e.what();
      return false;
    }
    comhost::ComPtr<IUnknown> object(servers->Create(server, error));
    if (!object) return false;
    void* itf = server == server_calls::Server::QuillonLink
                    ? static_cast<void*>(static_cast<IQuillonLink*>(object.Get()))
                    : static_cast<void*>(static_cast<IHivegate*>(object.Get()));
    bool bracket = server_calls::NeedsInitialize(server, *method);
    nlohmann::json before, after;
    if (bracket) before = Run(server, itf, *server_calls::FindMethod(server, "Initialize"), {});
    answer = Run(server, itf, *method, values);
    if (bracket) {
      after = Run(server, itf, *server_calls::FindMethod(server, "Uninitialize"), {});
      answer["initialize"] = before;
      answer["uninitialize"] = after;
    }
    return true;
  };
}

}  // namespace handset::control
