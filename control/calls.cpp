// POST /api/call; see calls.h. The servers are the process's own: objects are
// made as an application makes them, through the class keys of the handset's
// registry (CoCreateInstance), so that they come from the modules an
// application loaded. An object is made for each call and released after it,
// so that between calls the application's DllCanUnloadNow is as its own
// objects leave it; Hivegate is initialized once for the endpoint's session.
// WaitEvent_QWERTY, which blocks, holds its worker at most until the
// request's deadline, or the endpoint's or the handset's end: then its wait
// is ended as the handset's stop ends it, and the server answers as it does
// for a failed wait. Initialize and Uninitialize: see calls.h. The answer is
// the call runner's JSON, with the debug lines the call wrote on its thread
// and the call's one text rendering.
#include "calls.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "comhost.h"
#include "handset_running.h"
#include "log_buffer.h"
#include "recorder.h"
#include "server_calls.h"
#include "server_set.h"

namespace handset::control {

namespace {

server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args) {
  LogHub::Capture capture;
  server_calls::CallResult result = server_calls::Invoke(server, itf, method, args);
  result.debugLines = capture.Lines();
  // A follower of the log waits for these lines (a client's mark among them).
  if (!result.debugLines.empty()) LogHub::Instance().Nudge();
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
  Calls::Modules modules = Calls::Modules::Own;
  // Under the lifecycle lock, held alone: whether the endpoint's own
  // Initialize is in the count, and the count of the client's.
  bool held = false;
  long clientCount = 0;
  // The blocking calls' watch: set once the endpoint ends.
  std::mutex watchMutex;
  std::condition_variable watchWake;
  bool ending = false;

  // Runs a call that blocks, ending its wait at the deadline or the
  // endpoint's end, as often as it takes for the call to return.
  server_calls::CallResult Bounded(IUnknown* itf, const server_calls::MethodInfo& method, uint32_t deadlineMs) {
    bool done = false;
    std::thread watch([&] {
      std::unique_lock lock(watchMutex);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
      watchWake.wait_until(lock, deadline, [&] { return done || ending; });
      while (!done) {
        lock.unlock();
        handset::EndKeyWaits();
        lock.lock();
        watchWake.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
      }
    });
    server_calls::CallResult result = Run(server_calls::Server::QuillonLink, itf, method, {});
    {
      std::lock_guard lock(watchMutex);
      done = true;
    }
    watchWake.notify_all();
    watch.join();
    return result;
  }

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

  // A client's Initialize or Uninitialize, with the endpoint's hold out of
  // the count while the client's is above 0.
  bool ClientLifecycle(const server_calls::MethodInfo& method, nlohmann::json& answer, std::string& error) {
    std::unique_lock alone(server_calls::LifecycleLock());
    if (held && clientCount == 0) held = !Lifecycle("Uninitialize");
    comhost::ComPtr<IUnknown> object = servers.Create(server_calls::Server::Hivegate, error);
    if (!object) return false;
    server_calls::CallResult result = Run(server_calls::Server::Hivegate, object.Get(), method, {});
    object.Reset();
    if (const server_calls::OutValue* count = result.Out("pCount"); count != nullptr && count->written)
      clientCount = count->l;
    if (clientCount <= 0 && !held) held = Lifecycle("Initialize");
    answer = WithText(result);
    return true;
  }
};

Calls::Calls(Modules modules) : m_state(std::make_shared<State>()) {
  State& s = *m_state;
  s.modules = modules;
  // Without the class keys there is no Hivegate to initialize; each call
  // then answers why.
  s.held = s.Lifecycle("Initialize");
}

void Calls::EndWaits() {
  {
    std::lock_guard lock(m_state->watchMutex);
    m_state->ending = true;
  }
  m_state->watchWake.notify_all();
}

Calls::~Calls() {
  // What a client left initialized is the client's, as in a process of its
  // own; the endpoint takes back only its own.
  if (m_state->held) m_state->Lifecycle("Uninitialize");
}

CallFn Calls::Function() {
  std::shared_ptr<State> state = m_state;
  return [state](const std::string& serverName, const std::string& methodName, const std::vector<std::string>& args,
                 uint32_t deadlineMs, nlohmann::json& answer, std::string& error) {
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
    bool lifecycle =
        server == server_calls::Server::Hivegate && (method->name == "Initialize" || method->name == "Uninitialize");
    if (lifecycle && state->modules == Modules::Shared) {
      error = method->name +
              " is not called through the endpoint of a host started with HANDSET_CONTROL: the application's own "
              "calls share Hivegate's module and its count, which the application keeps";
      return false;
    }
    // A call the endpoint makes is a change a recording keeps, with its
    // answer; the lines of its thread meanwhile are the answer's.
    if (lifecycle) {
      recorder::CallRecord record(server_calls::CommandName(server), method->name, args);
      bool made = state->ClientLifecycle(*method, answer, error);
      if (made) record.Answer(answer);
      return made;
    }
    std::vector<server_calls::ArgValue> values;
    try {
      values = server_calls::ParseArguments(*method, args);
    } catch (const server_calls::CallError& e) {
      error = e.what();
      return false;
    }
    recorder::CallRecord record(server_calls::CommandName(server), method->name, args);
    comhost::ComPtr<IUnknown> object = state->servers.Create(server, error);
    if (!object) return false;
    // A wait for the keyboard holds its worker until a slide, a stop, or
    // the deadline.
    if (server == server_calls::Server::QuillonLink && method->name == "WaitEvent_QWERTY") {
      answer = WithText(state->Bounded(object.Get(), *method, deadlineMs));
      record.Answer(answer);
      return true;
    }
    // Never beside a client's Initialize or Uninitialize.
    std::shared_lock together(server_calls::LifecycleLock(), std::defer_lock);
    if (server == server_calls::Server::Hivegate) together.lock();
    answer = WithText(Run(server, object.Get(), *method, values));
    record.Answer(answer);
    return true;
  };
}

}  // namespace handset::control
