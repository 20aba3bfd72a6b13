// "handset serve": a handset that stays up with both servers loaded, the
// keyboard monitor running as an application runs it, and the control
// endpoint open with its panel. The URL is the first line of standard
// output; SIGINT, SIGTERM or SIGHUP ends the session the way watch ends.
// Built with the control endpoint only (serve_unavailable.cpp otherwise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "ceplatform_fd.h"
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
    "                     [--save-max-delay MS] [--url-file FILE] [--parent PID]\n"
    "                     [--monitor on|off] [--snapshot FILE] [--record FILE]\n\n"
    "Keeps a handset up with both servers loaded and the keyboard monitor running as an\n"
    "application runs it (StartEvent, then WaitEvent_QWERTY in a loop, StartEvent again after\n"
    "a stop), and opens its control endpoint on the loopback address (port 0, the default:\n"
    "any free port). The first line of standard output is the endpoint's URL with its token:\n"
    "open it in a browser for the panel, or give it to 'handset ctl'. Ctrl-C (SIGINT),\n"
    "SIGTERM or SIGHUP ends the session, saving to the --registry profile as watch does.\n"
    "\n"
    "With --registry, changes are also saved while the handset runs, once a burst of them has\n"
    "been quiet for --save-delay milliseconds (200 by default; 0 saves each change before the\n"
    "endpoint answers it), and at the latest --save-max-delay milliseconds (1000 by default)\n"
    "after the first change not saved yet, however steadily changes come. A save that fails\n"
    "is said on standard error and tried again until one succeeds; when the last save at the\n"
    "end fails, the exit status is 1 and a line says how many changes were not saved.\n"
    "POST /api/save or 'handset ctl save' saves at once.\n"
    "\n"
    "The URL holds the endpoint's token. --url-file FILE writes it to a new file that only\n"
    "you can read, for 'handset ctl --url-file FILE', removed when the session ends; one left\n"
    "by a session that was killed is replaced. Redirect standard output only under umask\n"
    "077. Lines that standard output does not take in time are dropped and counted, never\n"
    "waited for; an output that goes away (its reader ends) loses the lines, not the session.\n"
    "\n"
    "--parent PID ends the session as SIGTERM does once this process's parent is no longer\n"
    "PID (it ended, however it ended), within a tenth of a second: a script that starts the\n"
    "handset passes its own process id, so that no handset outlives it.\n"
    "\n"
    "--snapshot FILE starts the handset from a snapshot ('handset ctl snapshot save FILE'),\n"
    "instead of a --registry profile. --record FILE records the session to a new file, from\n"
    "its start to its end (or 'handset ctl record stop'), for 'handset replay FILE'.\n"
    "\n"
    "--monitor off runs no keyboard monitor of its own: a client's StartEvent and\n"
    "WaitEvent_QWERTY through the endpoint are then the only ones, as for a test that runs the\n"
    "monitor itself. Hivegate's Initialize and Uninitialize may be called through the endpoint\n"
    "of serve, with the counts a process of the client's own would see.\n";

namespace {

// How long the end of a session waits for standard output to take what is
// queued for it.
constexpr std::chrono::milliseconds kOutputDrain(2000);

// The port of a URL file's endpoint URL, by the handset's one rule for such
// a URL; 0 when the text is no such URL.
int PortOfUrl(const std::string& text) {
  char host[64] = "", token[256] = "", error[512] = "";
  uint32_t port = 0;
  std::string line = text.substr(0, text.find('\n'));
  if (handset_parse_url(line.c_str(), host, sizeof(host), &port, token, sizeof(token), error, sizeof(error)) !=
      HANDSET_OK)
    return 0;
  return static_cast<int>(port);
}

// Whether a URL file at `path` was left by a serve that has ended: a
// regular file of this user's (not a link) holding one endpoint URL, whose
// port nothing listens on any more. Anything else is left alone.
bool StaleUrlFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  char text[1024];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size < 1024)
    n = ceplat::ReadFully(fd, text, sizeof(text));
  ::close(fd);
  if (n <= 0) return false;
  int port = PortOfUrl(std::string(text, static_cast<size_t>(n)));
  if (port == 0) return false;
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

// The URL file this session wrote, which it removes at its end if it is
// still the one it wrote.
struct UrlFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  void Remove() const {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
    if (st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
  }
};

// Writes the URL to a new file only its owner can read; an existing file
// is not touched (it may be another's, or a link to one), unless it is one
// that a killed serve left behind.
bool WriteUrlFile(const std::string& path, const std::string& url, UrlFile& written, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && StaleUrlFile(path)) {
    std::cerr << "handset: replacing the URL file '" << path << "' of a session that has ended" << std::endl;
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    error = "cannot create the URL file '" + path + "': " + std::strerror(errno) +
            (errno == EEXIST ? " (another session's, which still runs, or not a URL file; remove it first)" : "");
    return false;
  }
  std::string line = url + "\n";
  struct stat st;
  bool written_ = ceplat::WriteFully(fd, line.data(), line.size()) && ::fstat(fd, &st) == 0;
  int why = errno;
  if (::close(fd) != 0 && written_) {
    written_ = false;
    why = errno;
  }
  if (!written_) {
    ::unlink(path.c_str());
    error = "cannot write the URL file '" + path + "': " + std::strerror(why);
    return false;
  }
  written = {path, st.st_dev, st.st_ino};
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
  DWORD saveDelay = 0, saveMaxDelay = 0, parent = 0;
  try {
    saveDelay = server_calls::ParseDword(invocation.saveDelay, "--save-delay");
    saveMaxDelay = server_calls::ParseDword(invocation.saveMaxDelay, "--save-max-delay");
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
  if (!invocation.profile.empty() &&
      handset_autosave_within(invocation.profile.c_str(), saveDelay, saveMaxDelay) != 0) {
    report.Error(handset_last_error_text());
    return 1;
  }
  char url[512] = "";
  uint32_t rc = handset_serve(listen.c_str(), url, sizeof(url));
  if (rc != 0) {
    report.Error(url);
    return rc == ERROR_INVALID_PARAMETER ? 2 : 1;
  }
  UrlFile urlFile;
  if (!invocation.urlFile.empty()) {
    std::string problem;
    if (!WriteUrlFile(invocation.urlFile, url, urlFile, problem)) {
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
  // A recording of the whole session begins before the monitor does, so
  // that a replay's monitor says all it said; one begun through the
  // endpoint later finds the monitor waiting.
  if (!invocation.record.empty()) {
    char problem[1024] = "";
    if (handset_record_start(invocation.record.c_str(), monitoring ? "serve monitor" : "serve", problem,
                             sizeof(problem)) != HANDSET_OK) {
      report.Error(problem);
      report.QueueOutput(nullptr);
      Report::SayDropped(output->Finish(kOutputDrain));
      handset_serve_stop();
      urlFile.Remove();
      return 1;
    }
  }
  handset_record_host(monitoring ? "serve monitor running" : "serve");
  if (monitoring) monitor.Start();
  int signo = 0;
  while (sigwait(&ending, &signo) != 0) {
  }
  report.Say(std::string(SignalName(signo)) + " received; ending the session");
  // The recording ends with the session's changes, before its end's lines.
  uint64_t recorded = 0;
  if (handset_recording(nullptr)) {
    char problem[1024] = "";
    if (handset_record_stop(&recorded, problem, sizeof(problem)) == HANDSET_OK)
      report.Say("the recording holds " + std::to_string(recorded) + " events");
    else report.Error(problem);
  }
  if (monitoring) monitor.Stop();
  handset_serve_stop();
  // What the saver has not written yet goes now, in one save: the saver
  // gives up a wait for another's lock at once, and this save waits once.
  handset_autosave(nullptr, 0);
  urlFile.Remove();
  bool autosaved = !invocation.profile.empty() && handset_unsaved_changes() == 0 && !handset_registry_changed();
  uint32_t unsaved = handset_unsaved_changes();
  std::string summary;
  bool saved = session.Save(error, &summary);
  if (saved && autosaved && summary.rfind("nothing to save", 0) == 0)
    summary = "every change was saved to " + invocation.profile + " as it came";
  if (saved) report.Say(summary);
  // The session's last lines go after what is queued, for as long as
  // standard output takes them: a stalled output never holds up the end.
  report.QueueOutput(nullptr);
  Report::SayDropped(output->Finish(kOutputDrain));
  if (!saved) {
    report.Error(error + " (" + std::to_string(unsaved) + (unsaved == 1 ? " change" : " changes") + " not saved)");
    return 1;
  }
  return 0;
}

}  // namespace

int RunServe(const Invocation& invocation, Report& report) {
  // The endpoint is the one asked for here, not a second one from the
  // environment.
  ::unsetenv("HANDSET_CONTROL");
  return RunOnHandset(invocation.profile, invocation.snapshot, report,
                      [&](Session& session) { return Serve(session, invocation, report); });
}

}  // namespace host
