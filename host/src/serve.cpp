// "handset serve": a handset that stays up with both servers loaded, the
// keyboard monitor running as an application runs it, and the control
// endpoint open with its panel. The URL is the first line of standard
// output; SIGINT, SIGTERM or SIGHUP ends the session the way watch ends.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "handset.h"
#include "serve.h"
#include "session.h"

namespace host {

namespace {

// The monitor of a live handset: StartEvent, then WaitEvent_QWERTY until a
// wait fails (a stop leaves no stop event, so the next wait fails too), then
// StartEvent again, until the session ends. A wait that fails at once after
// its StartEvent (a keypad taken away) is retried a second later.
class LiveMonitor {
 public:
  explicit LiveMonitor(IQuillonLink* link) : m_link(link) {}

  void Start() {
    m_thread = std::thread([this] { Loop(); });
  }

  // EndEvent until the monitor has seen it: a stop asked for between two of
  // its calls would find no stop event to signal.
  void Stop() {
    m_ending = true;
    m_wake.notify_all();
    while (!m_done.load()) {
      Call(server_calls::Server::QuillonLink, m_link, "EndEvent");
      std::unique_lock lock(m_mutex);
      m_wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return m_done.load(); });
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Loop() {
    DebugLines::Label("monitor");
    while (!m_ending.load()) {
      HRESULT hr = Call(server_calls::Server::QuillonLink, m_link, "StartEvent", {}, "monitor").hr;
      bool first = true;
      while (hr == S_OK && !m_ending.load()) {
        hr = Call(server_calls::Server::QuillonLink, m_link, "WaitEvent_QWERTY", {}, "monitor").hr;
        if (hr != S_OK && first) Pause();
        first = false;
      }
      if (hr != S_OK && first) Pause();
    }
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_all();
  }

  void Pause() {
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, std::chrono::seconds(1), [&] { return m_ending.load(); });
  }

  IQuillonLink* m_link;
  std::thread m_thread;
  std::atomic<bool> m_ending{false};
  std::atomic<bool> m_done{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
};

}  // namespace

int RunServe(Session& session, const std::string& listen) {
  // The signals that end the session are taken by this thread alone:
  // every thread started from here on inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signo);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::string error;
  if (!session.LoadServers(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  comhost::ComPtr<IQuillonLink> link(session.CreateQuillonLink());
  if (!link) {
    std::cerr << "handset: QuillonLink could not be created" << std::endl;
    return 1;
  }
  char url[512] = "";
  uint32_t rc = handset_serve(listen.c_str(), url, sizeof(url));
  if (rc != 0) {
    std::cerr << "handset: " << url << std::endl;
    return rc == ERROR_INVALID_PARAMETER ? 2 : 1;
  }
  std::cout << url << std::endl;
  std::cerr << "handset: the panel and the API are at the URL above; Ctrl-C ends the session" << std::endl;

  LiveMonitor monitor(link.Get());
  monitor.Start();
  int signo = 0;
  while (sigwait(&ending, &signo) != 0) {
  }
  std::cout << "handset: " << SignalName(signo) << " received; ending the session" << std::endl;
  monitor.Stop();
  handset_serve_stop();
  std::string summary;
  if (!session.Save(error, &summary)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  std::cout << "handset: " << summary << std::endl;
  return 0;
}

std::optional<int> RunReachVerbs(const std::vector<std::string>& args) {
  std::string profile, listen = "127.0.0.1:0";
  size_t i = 0;
  auto option = [&](const std::string& name, std::string& value) {
    const std::string& a = args[i];
    if (a == name) {
      if (i + 1 >= args.size() || args[i + 1].empty()) throw name + " needs a value";
      value = args[++i];
      return true;
    }
    if (a.rfind(name + "=", 0) == 0) {
      value = a.substr(name.size() + 1);
      if (value.empty()) throw name + " needs a value";
      return true;
    }
    return false;
  };
  // Before the verb only --registry may come; anything else, or a
  // --registry without its value, is the command's own to judge.
  bool json = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--registry" && i + 1 < args.size() && !args[i + 1].empty()) profile = args[++i];
    else if (a.rfind("--registry=", 0) == 0 && a.size() > 11) profile = a.substr(11);
    else if (a == "--json") json = true;
    else break;
  }
  if (i >= args.size() || (args[i] != "serve" && args[i] != "ctl")) return std::nullopt;
  if (json) {
    std::cerr << "handset: " << args[i] << " has no --json (its answers are JSON already: ctl state, the API)"
              << std::endl;
    return 2;
  }
  try {
    std::string verb = args[i++];
    if (verb == "ctl") {
      if (!profile.empty()) throw std::string("ctl reaches a handset that runs already: it takes no --registry");
      return RunCtl(std::vector<std::string>(args.begin() + static_cast<long>(i), args.end()));
    }
    for (; i < args.size(); ++i) {
      if (args[i] == "--help" || args[i] == "-h" || args[i] == "help") {
        std::cout << kServeHelp;
        return 0;
      }
      if (!option("--registry", profile) && !option("--listen", listen))
        throw "usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT]";
    }
  } catch (const std::string& message) {
    std::cerr << "handset: " << message << std::endl;
    return 2;
  } catch (const char* message) {
    std::cerr << "handset: " << message << std::endl;
    return 2;
  }
  // The endpoint is the one asked for here, not a second one from the
  // environment.
  ::unsetenv("HANDSET_CONTROL");
  Session session;
  std::string error;
  if (!session.Start(profile, error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  DebugLines::Install();
  int status = RunServe(session, listen);
  session.Stop();
  DebugLines::Uninstall();
  return status;
}

}  // namespace host
