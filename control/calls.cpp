// POST /api/call; see calls.h. The servers are the process's own: objects are
// made as an application makes them, through the class keys of the handset's
// registry (CoCreateInstance), so that they come from the modules an
// application loaded. An object is made for each call and released after it,
// so that between calls the application's DllCanUnloadNow is as its own
// objects leave it; Hivegate is initialized once for the endpoint's session.
// WaitEvent_QWERTY, which blocks, is refused, as
// are Initialize and Uninitialize, which are the session's. The answer is
// the call runner's JSON, with the debug lines the call wrote on its thread
// and the call's one text rendering.
#include "calls.h"

#include "comhost.h"
#include "log_buffer.h"
#include "server_calls.h"
#include "server_set.h"

namespace handset::control {

namespace {

server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args) {
  LogHub::Capture capture;
  server_calls::CallResult result = server_calls::Invoke(server, itf, method, args);
  result.debugLines = capture.Lines();
  return result;
}

nlohmann::json WithText(const server_calls::CallResult& result) {
  nlohmann::json j = server_calls::ToJsonValue(result);
  j["text"] = server_calls::RenderText(result);
  return j;
}

}  // namespace

// The platform keeps the servers' modules loaded, as a host leaves them.
struct Calls::State {
  server_calls::ServerSet servers;
  bool initialized = false;  // the session's Initialize was called

  // Initialize or Uninitialize on an object of its own, released at once:
  // the count is the module's, and between calls the endpoint holds no
  // object, so that an application's check that the servers may unload is
  // as its own objects leave it.
  bool Lifecycle(const char* name) {
    std::string ignored;
    comhost::ComPtr<IUnknown> object = servers.Create(server_calls::Server::Hivegate, ignored);
    if (!object) return false;
    server_calls::Invoke(server_calls::Server::Hivegate, object.Get(),
                         *server_calls::FindMethod(server_calls::Server::Hivegate, name), {});
    return true;
  }
};

Calls::Calls() : m_state(std::make_shared<State>()) {
  State& s = *m_state;
  // Without the class keys there is no Hivegate to initialize; each call
  // then answers why.
  s.initialized = s.Lifecycle("Initialize");
}

Calls::~Calls() {
  if (m_state->initialized) m_state->Lifecycle("Uninitialize");
}

CallFn Calls::Function() {
  std::shared_ptr<State> state = m_state;
  return [state](const std::string& serverName, const std::string& methodName, const std::vector<std::string>& args,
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
    if (server == server_calls::Server::Hivegate && (method->name == "Initialize" || method->name == "Uninitialize")) {
      error = method->name +
              " is not called through the endpoint: it holds Hivegate initialized for as long as it serves, "
              "and calls the registry methods within that";
      return false;
    }
    std::vector<server_calls::ArgValue> values;
    try {
      values = server_calls::ParseArguments(*method, args);
    } catch (const server_calls::CallError& e) {
      error = e.what();
      return false;
    }
    comhost::ComPtr<IUnknown> object = state->servers.Create(server, error);
    if (!object) return false;
    answer = WithText(Run(server, object.Get(), *method, values));
    return true;
  };
}

}  // namespace handset::control
