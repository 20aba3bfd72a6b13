// "handset serve": a handset that stays up with both servers loaded, the
// keyboard monitor running as an application runs it, and the control
// endpoint open with its panel. The URL is the first line of standard
// output; SIGINT, SIGTERM or SIGHUP ends the session the way watch ends.
// Built with the control endpoint only (serve_unavailable.cpp otherwise).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "end_signals.h"
#include "handset.h"
#include "monitor.h"
#include "output_queue.h"
#include "report.h"
#include "session.h"
#include "verbs.h"

namespace host {

const char kServeHelp[] =
    "usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT] [--save-delay MS]\n"
    "                     [--url-file FILE] [--parent PID] [--monitor on|off]\n\n"
    "Keeps a handset up with both servers loaded and the keyboard monitor running as an\n"
    "application runs it (StartEvent, then WaitEvent_QWERTY in a loop, StartEvent again after\n"
    "a stop), and opens its control endpoint on the loopback address (port 0, the default:\n"
    "any free port). The first line of standard output is the endpoint's URL with its token:\n"
    "open it in a browser for the panel, or give it to 'handset ctl'. Ctrl-C (SIGINT),\n"
    "SIGTERM or SIGHUP ends the session, saving to the --registry profile as watch does.\n"
    "\n"
    "With --registry, changes are also saved while the handset runs, once a burst of them has\n"
    "been quiet for --save-delay milliseconds (200 by default; 0 saves each change before the\n"
    "endpoint answers it), and POST /api/save or 'handset ctl save' saves at once.\n"
    "\n"
    "The URL holds the endpoint's token. --url-file FILE writes it to a new file that only\n"
    "you can read, for 'handset ctl --url-file FILE'; redirect standard output only under\n"
    "umask 077. Lines that standard output does not take in time are dropped and counted,\n"
    "never waited for.\n"
    "\n"
    "--parent PID ends the session as SIGTERM does once this process's parent is no longer\n"
    "PID (it ended, however it ended), within a tenth of a second: a script that starts the\n"
    "handset passes its own process id, so that no handset outlives it.\n"
    "\n"
    "--monitor off runs no keyboard monitor of its own: a client's StartEvent and\n"
    "WaitEvent_QWERTY through the endpoint are then the only ones, as for a test that runs the\n"
    "monitor itself. Hivegate's Initialize and Uninitialize may be called through the endpoint\n"
    "of serve, with the counts a process of the client's own would see.\n";

namespace {

// How long the end of a session waits for standard output to take what is
// queued for it.
constexpr std::chrono::milliseconds kOutputDrain(2000);

// Writes the URL to a new file only its owner can read; an existing file
// is not touched (it may be another's, or a link to one).
bool WriteUrlFile(const std::string& path, const std::string& url, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create the URL file '" + path + "': " + std::strerror(errno) +
            (errno == EEXIST ? " (it is made anew each time; remove it first)" : "");
    return false;
  }
  std::string line = url + "\n";
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(path.c_str());
    error = "cannot write the URL file '" + path + "'";
    return false;
  }
  return true;
}

// How often --parent looks at the parent.
constexpr std::chrono::milliseconds kParentPoll(100);

// Ends the session (as SIGTERM, which the session's thread waits for) once
// the parent is no longer `parent`: a process whose parent ends is given to
// another. The thread lives as long as the process.
void EndWithParent(pid_t parent) {
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(kParentPoll);
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

int Serve(Session& session, const Invocation& invocation, Report& report) {
  const std::string& listen = invocation.listen;
  // The signals that end the session are taken by this thread alone:
  // every thread started from here on inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  for (int signo : kEndSignals) sigaddset(&ending, signo);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::string error;
  std::vector<comhost::ComPtr<IUnknown>> objects = session.Objects({server_calls::Server::QuillonLink}, error);
  if (objects.empty()) {
    report.Error(error);
    return 1;
  }
  DWORD saveDelay = 0, parent = 0;
  try {
    saveDelay = server_calls::ParseDword(invocation.saveDelay, "--save-delay");
    if (!invocation.parent.empty()) parent = server_calls::ParseDword(invocation.parent, "--parent");
  } catch (const server_calls::CallError& e) {
    report.Error(e.what());
    return 2;
  }
  if (invocation.monitor != "on" && invocation.monitor != "off") {
    report.Error("--monitor takes on or off, not '" + server_calls::EscapeControls(invocation.monitor) + "'");
    return 2;
  }
  if (!invocation.parent.empty() && static_cast<pid_t>(parent) != ::getppid()) {
    report.Error("--parent " + invocation.parent + " is not this process's parent");
    return 2;
  }
  if (!invocation.parent.empty()) EndWithParent(static_cast<pid_t>(parent));
  // Nothing acknowledged is lost: the changes go to the profile while the
  // handset runs, not only at its end.
  if (!invocation.profile.empty() && handset_autosave(invocation.profile.c_str(), saveDelay) != 0) {
    report.Error(handset_last_error_text());
    return 1;
  }
  char url[512] = "";
  uint32_t rc = handset_serve(listen.c_str(), url, sizeof(url));
  if (rc != 0) {
    report.Error(url);
    return rc == ERROR_INVALID_PARAMETER ? 2 : 1;
  }
  if (!invocation.urlFile.empty()) {
    std::string problem;
    if (!WriteUrlFile(invocation.urlFile, url, problem)) {
      handset_serve_stop();
      report.Error(problem);
      return 1;
    }
  }
  report.Line(url);
  std::cerr << "handset: the panel and the API are at the URL above; Ctrl-C ends the session" << std::endl;
  // From here on the endpoint's workers and the monitor write lines: none
  // of them ever waits for standard output.
  OutputQueue* output = OutputQueue::Start(STDOUT_FILENO);
  report.QueueOutput(output);

  Monitor monitor(objects[0].Get(), report, Monitor::Periods::Restarting);
  bool monitoring = invocation.monitor == "on";
  if (monitoring) monitor.Start();
  int signo = 0;
  while (sigwait(&ending, &signo) != 0) {
  }
  report.Say(std::string(SignalName(signo)) + " received; ending the session");
  if (monitoring) monitor.Stop();
  handset_serve_stop();
  // What the saver has not written yet goes now.
  handset_autosave(nullptr, 0);
  bool autosaved = !invocation.profile.empty() && handset_unsaved_changes() == 0 && !handset_registry_changed();
  std::string summary;
  bool saved = session.Save(error, &summary);
  if (saved && autosaved && summary.rfind("nothing to save", 0) == 0)
    summary = "every change was saved to " + invocation.profile + " as it came";
  if (saved) report.Say(summary);
  // The session's last lines go after what is queued, for as long as
  // standard output takes them: a stalled output never holds up the end.
  report.QueueOutput(nullptr);
  output->Finish(kOutputDrain);
  if (!saved) {
    report.Error(error);
    return 1;
  }
  return 0;
}

}  // namespace

int RunServe(const Invocation& invocation, Report& report) {
  // The endpoint is the one asked for here, not a second one from the
  // environment.
  ::unsetenv("HANDSET_CONTROL");
  return RunOnHandset(invocation.profile, report, [&](Session& session) { return Serve(session, invocation, report); });
}

}  // namespace host
