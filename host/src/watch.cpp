// "handset watch": the keyboard monitor with the keyboard slid from the
// terminal. The session ends the same way whether the input ends, the user
// types 'quit', presses Ctrl-C or the process is asked to stop (SIGTERM,
// SIGHUP): EndEvent, the waiter's return, the save, and a line saying what
// was saved.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "end_signals.h"
#include "host_call.h"
#include "monitor.h"
#include "report.h"
#include "session.h"
#include "verbs.h"

namespace host {

const char kWatchHelp[] =
    "usage: handset [options] watch\n\nStarts the keyboard monitor (StartEvent, then WaitEvent_QWERTY in a loop on a\n"
    "thread of its own). Type 'out' or 'in' to slide the keyboard; 'quit', the end of\n"
    "the input, Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the monitor with EndEvent,\n"
    "saves the session's changes to the --registry profile and says what was saved.\n"
    "Commands are read trimmed and in any case; prompts go to standard error, the\n"
    "session's record to standard output (one JSON document with --json).\n";

namespace {

// A signal only wakes the input loop through this pipe; everything else is
// done on the main thread once the loop has ended.
int g_wake[2] = {-1, -1};
volatile sig_atomic_t g_signal = 0;

void OnSignal(int signo) {
  int saved = errno;
  g_signal = signo;
  char byte = 1;
  (void)!::write(g_wake[1], &byte, 1);
  errno = saved;
}

class SignalsEndInput {
 public:
  SignalsEndInput() {
    if (::pipe(g_wake) != 0) return;
    for (int fd : g_wake) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signo : kEndSignals) ::sigaction(signo, &action, nullptr);
  }
  ~SignalsEndInput() {
    for (int signo : kEndSignals) ::signal(signo, SIG_DFL);
    for (int& fd : g_wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  // The next line of standard input; false at its end or at a signal.
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = m_pending.find('\n');
      if (nl != std::string::npos) {
        line = m_pending.substr(0, nl);
        m_pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      if (m_ended || g_signal != 0) return TakeRest(line);
      pollfd fds[2] = {{0, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
      int n = ::poll(fds, g_wake[0] >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || g_signal != 0) return false;
      if (fds[0].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(0, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) m_ended = true;
      else m_pending.append(buf, static_cast<size_t>(got));
    }
  }

 private:
  // A last line without its line end still counts, once.
  bool TakeRest(std::string& line) {
    if (g_signal != 0 || m_pending.empty()) return false;
    line.swap(m_pending);
    m_pending.clear();
    return true;
  }

  std::string m_pending;
  bool m_ended = false;
};

// A typed command: blanks around it dropped, any case.
std::string Command(const std::string& line) {
  size_t begin = line.find_first_not_of(" \t\r\f\v");
  if (begin == std::string::npos) return "";
  size_t end = line.find_last_not_of(" \t\r\f\v");
  std::string command = line.substr(begin, end - begin + 1);
  for (char& c : command)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return command;
}

int Watch(Session& session, Report& report) {
  std::string error;
  std::vector<comhost::ComPtr<IUnknown>> objects = session.Objects({server_calls::Server::QuillonLink}, error);
  if (objects.empty()) {
    report.Error(error);
    return 1;
  }
  IUnknown* link = objects[0].Get();
  SignalsEndInput input;
  g_signal = 0;
  // Prompts go to standard error, so that standard output holds only the
  // session's record.
  std::cerr << "Watching the keyboard. Type 'out' or 'in' to slide it, 'quit', Ctrl-C or the end of the input to stop."
            << std::endl;
  HRESULT hr = Call(report, server_calls::Server::QuillonLink, link, "StartEvent").hr;
  if (hr != S_OK) return 1;
  Monitor monitor(link, report, Monitor::Periods::One);
  monitor.Start();
  std::string line;
  while (monitor.Running() && input.Next(line)) {
    std::string command = Command(line);
    if (command == "out" || command == "in") {
      report.Say("keyboard slid " + command);
      DWORD dwSlideOut = 0;
      if (!monitor.Slide(command == "out", dwSlideOut)) report.Say("the monitor did not answer");
    } else if (command == "quit" || command == "stop" || command == "q") {
      break;
    } else if (!command.empty()) {
      std::cerr << "handset: type 'out', 'in' or 'quit'" << std::endl;
    }
  }
  // Further signals are held off until the session is saved.
  if (g_signal != 0) report.Say(std::string(SignalName(g_signal)) + " received; ending the session");
  monitor.Stop();
  std::string summary;
  if (!session.Save(error, &summary)) {
    report.Error(error);
    return 1;
  }
  report.Say(summary);
  report.Set("saved", summary);
  return 0;
}

}  // namespace

int RunWatch(const Invocation& invocation, Report& report) {
  return RunOnHandset(invocation.profile, invocation.snapshot, report,
                      [&](Session& session) { return Watch(session, report); });
}

}  // namespace host
