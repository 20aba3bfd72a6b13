// POST /api/call; see calls.h. The servers are the process's own: the
// libraries an application loaded are found by name, or else loaded from
// beside libhandset, and an object is made for each call and released after
// it, so that between calls the application's DllCanUnloadNow is as its own
// objects leave it. Hivegate's registry methods are called
// between an Initialize and an Uninitialize, as an application calls them
// and under the call library's lifecycle lock (both are in the answer); WaitEvent_QWERTY, which blocks, is refused. The
// answer is the call runner's JSON, with the debug lines the call wrote on its thread and the call's one text
// rendering.
#include "calls.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

#include "comhost.h"
#include "log_buffer.h"
#include "server_calls.h"
#include "server_set.h"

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
  // A new object of the server's class; empty with `error` set when there
  // is none.
  comhost::ComPtr<IUnknown> Create(server_calls::Server server, std::string& error) {
    std::lock_guard lock(m_mutex);
    // The libraries the application loaded, if it did; else the ones beside
    // this library.
    if (!m_servers.Load(LibraryDirectory(), error, true)) return comhost::ComPtr<IUnknown>();
    return m_servers.Create(server, error);
  }

 private:
  std::mutex m_mutex;
  server_calls::ServerSet m_servers;
};

server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args) {
  LogHub::Capture capture;
  server_calls::CallResult result = server_calls::Invoke(server, itf, method, args);
  result.debugLines = capture.Lines();
  return result;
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
      error =
          "WaitEvent_QWERTY blocks until the keyboard slides; it is not called through the endpoint "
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
    comhost::ComPtr<IUnknown> object = servers->Create(server, error);
    if (!object) return false;
    server_calls::HostCall made = server_calls::CallAsHostsDo(
        server, *method, values, [&](const server_calls::MethodInfo& m, const std::vector<server_calls::ArgValue>& a) {
          return Run(server, object.Get(), m, a);
        });
    // Each call with its text as the command prints it, for the panel.
    auto withText = [](const server_calls::CallResult& result) {
      nlohmann::json j = server_calls::ToJsonValue(result);
      j["text"] = server_calls::RenderText(result);
      return j;
    };
    answer = withText(made.call);
    if (made.initialize) answer["initialize"] = withText(*made.initialize);
    if (made.uninitialize) answer["uninitialize"] = withText(*made.uninitialize);
    return true;
  };
}

}  // namespace handset::control
