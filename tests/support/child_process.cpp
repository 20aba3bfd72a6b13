#include "child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// How long the reader goes on after killing a child that outlived its
// deadline, for what the child wrote before; then it gives up.
constexpr std::chrono::seconds kDrainAfterKill{2};

// The -1 makes a second close harmless and is also how the reader knows that a stream has ended.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment with `extra` added, each replacing a variable of its name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The name keeps its '=', so that replacing "PATH=" does not also drop "PATHEXT=".
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced =
        std::any_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

struct ChildProcess::State {
  std::string command;
  DWORD limitMs = kWaitLimitMs;
  // Set to -1 again once reaped, so that no signal goes to an unrelated process that was given the
  // same number.
  pid_t pid = -1;
  // The reader's ends of the child's streams and of the wake pipe; only the
  // reader thread uses them once it runs.
  int in = -1, out = -1, err = -1;
  int wakeRead = -1, wakeWrite = -1;
  std::thread reader;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string outText, errText;
  std::string pending;  // input not yet written
  bool closeInput = false;
  std::optional<std::string> outputGoneAfter;
  bool stop = false;     // the object goes: the reader ends at once
  bool drained = false;  // the reader has ended
  bool timedOut = false;
  std::optional<Clock::time_point> deadline;

  // Also set when the start failed, as there is then no child to reap.
  bool waited = false;
  Outcome outcome;

  ~State() {
    if (!waited) {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      Wake();
      // The reader must be gone before its descriptors are closed and the mutex is destroyed.
      if (reader.joinable()) reader.join();
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      // Wait reports a timeout itself; this covers a child that was never waited for.
      if (timedOut) ADD_FAILURE() << "`" << command << "` did not end within " << limitMs << " ms and was killed";
    }
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
    CloseFd(wakeRead);
    CloseFd(wakeWrite);
  }

  void Wake() {
    if (wakeWrite < 0) return;
    char c = 0;
    // A full wake pipe already wakes the reader.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, &c, 1);
  }

  // The reader thread: writes the pending input, reads both output streams
  // as they come, and kills the child at its deadline.
  void Read() {
    // Writing to a child that closed its input fails with EPIPE instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    std::optional<Clock::time_point> giveUp;
    for (;;) {
      int timeout = -1;
      bool wantWrite;
      {
        std::lock_guard lock(mutex);
        if (stop) break;
        if (in >= 0 && pending.empty() && closeInput) CloseFd(in);
        Clock::time_point now = Clock::now();
        if (!giveUp && deadline && now >= *deadline) {
          ::kill(pid, SIGKILL);
          timedOut = true;
          giveUp = now + kDrainAfterKill;
        }
        if (giveUp && now >= *giveUp) break;
        std::optional<Clock::time_point> next = giveUp ? giveUp : deadline;
        if (next) {
          auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
          timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        wantWrite = in >= 0 && !pending.empty();
      }
      if (out < 0 && err < 0) break;

      pollfd fds[4];
      nfds_t n = 0;
      fds[n++] = {wakeRead, POLLIN, 0};
      int outAt = -1, errAt = -1, inAt = -1;
      if (out >= 0) {
        outAt = static_cast<int>(n);
        fds[n++] = {out, POLLIN, 0};
      }
      if (err >= 0) {
        errAt = static_cast<int>(n);
        fds[n++] = {err, POLLIN, 0};
      }
      if (wantWrite) {
        inAt = static_cast<int>(n);
        fds[n++] = {in, POLLOUT, 0};
      }
      if (::poll(fds, n, timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }

      char buf[65536];
      if (fds[0].revents) {
        while (::read(wakeRead, buf, sizeof(buf)) > 0) {
        }
      }
      for (int at : {outAt, errAt}) {
        if (at < 0 || fds[at].revents == 0) continue;
        int& fd = at == outAt ? out : err;
        ssize_t got = ::read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          CloseFd(fd);
        } else {
          std::lock_guard lock(mutex);
          (at == outAt ? outText : errText).append(buf, static_cast<size_t>(got));
          if (at == outAt && outputGoneAfter && Has(outText, *outputGoneAfter)) CloseFd(fd);
        }
        changed.notify_all();
      }
      if (inAt >= 0 && fds[inAt].revents) {
        std::lock_guard lock(mutex);
        ssize_t put = ::write(in, pending.data(), std::min<size_t>(pending.size(), 65536));
        if (put > 0) {
          pending.erase(0, static_cast<size_t>(put));
        } else if (errno != EAGAIN && errno != EINTR) {
          // The child closed its input: the rest is dropped.
          pending.clear();
          CloseFd(in);
        }
      }
    }
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
    std::lock_guard lock(mutex);
    drained = true;
    changed.notify_all();
  }

  // Reaps the child once the reader has ended; kills it when it is still
  // running at its deadline.
  int Reap() {
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (got < 0 && errno != EINTR) {
        ADD_FAILURE() << "`" << command << "` could not be waited for: " << std::strerror(errno);
        status = -1;
        break;
      }
      // Wait has set a deadline by now, so the dereference is valid. If the reader already killed
      // the child, the second kill does no harm.
      if (Clock::now() >= *deadline) {
        ::kill(pid, SIGKILL);
        timedOut = true;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid = -1;
    return status;
  }
};

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  for (const std::string& a : argv) s.command += (s.command.empty() ? "" : " ") + a;
  s.limitMs = options.deadlineMs == 0 ? kWaitLimitMs : options.deadlineMs;
  if (options.deadlineMs != 0) s.deadline = Clock::now() + std::chrono::milliseconds(options.deadlineMs);
  s.pending = std::move(options.input);
  s.closeInput = !options.keepInputOpen;
  s.outputGoneAfter = options.outputGoneAfter;

  // Every end is closed on exec, so that no child holds another's pipe open.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
  if (argv.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "`" << s.command
                  << "` could not be started: " << (argv.empty() ? "no program" : std::strerror(errno));
    s.waited = true;
    s.drained = true;
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with no signal blocked and the ones a test sends at
  // their defaults, however the test program was started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&defaults, signo);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = Environment(options.env);
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawnp(&s.pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    for (int fd : {in[1], out[0], err[0], wake[0], wake[1]}) ::close(fd);
    s.pid = -1;
    ADD_FAILURE() << "`" << s.command << "` could not be started: " << std::strerror(rc);
    s.waited = true;
    s.drained = true;
    return;
  }
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  s.in = in[1];
  s.out = out[0];
  if (s.outputGoneAfter && s.outputGoneAfter->empty()) CloseFd(s.out);
  s.err = err[0];
  s.wakeRead = wake[0];
  s.wakeWrite = wake[1];
  s.reader = std::thread([&s] { s.Read(); });
}

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
// Assigning over a child that was not waited for kills it, through the old State.
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

void ChildProcess::Write(const std::string& text) {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    if (s.closeInput) {
      ADD_FAILURE() << "`" << s.command << "`: writing to an input that was closed";
      return;
    }
    // Only queued: the call returns before the child has the text.
    s.pending += text;
  }
  s.Wake();
}

void ChildProcess::CloseInput() {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    s.closeInput = true;
  }
  s.Wake();
}

bool ChildProcess::Signal(int signo) {
  State& s = *m_state;
  return s.pid > 0 && ::kill(s.pid, signo) == 0;
}

bool ChildProcess::WaitFor(Stream stream, const std::string& text) {
  State& s = *m_state;
  std::unique_lock lock(s.mutex);
  const std::string& seen = stream == Stream::Out ? s.outText : s.errText;
  // Searches everything received so far, so text seen earlier matches at once. The end of the
  // output stops the wait early.
  s.changed.wait_until(lock, Clock::now() + std::chrono::milliseconds(kWaitLimitMs),
                       [&] { return Has(seen, text) || s.drained; });
  return Has(seen, text);
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->outText;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->errText;
}

Outcome ChildProcess::Wait() {
  State& s = *m_state;
  if (s.waited) return s.outcome;
  {
    std::lock_guard lock(s.mutex);
    if (!s.deadline) s.deadline = Clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  }
  // The reader may be in a poll without a timeout and would not notice the new deadline.
  s.Wake();
  {
    // Bounded: the reader kills the child at the deadline and gives up
    // reading soon after.
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.drained; });
  }
  // Once joined, the reader no longer shares the state, so the code below needs no lock.
  s.reader.join();
  int status = s.Reap();
  s.waited = true;
  Outcome& o = s.outcome;
  // Exit code 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
  o.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.signal = status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  o.timedOut = s.timedOut;
  o.out = std::move(s.outText);
  o.err = std::move(s.errText);
  if (o.timedOut)
    ADD_FAILURE() << "`" << s.command << "` did not end within " << s.limitMs << " ms and was killed; its errors:\n"
                  << Tail(o.err);
  return o;
}

const std::string& ChildProcess::Command() const { return m_state->command; }

Outcome RunChild(std::vector<std::string> argv, ChildOptions options) {
  return ChildProcess(std::move(argv), std::move(options)).Wait();
}

std::vector<std::string> CommandArgv(const std::string& launcher, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  // The launcher is split at whitespace with no quoting; an empty one adds nothing.
  std::istringstream words(launcher);
  for (std::string word; words >> word;) argv.push_back(word);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Slurp(const std::string& path) {
  // A file that cannot be opened reads as an empty string, like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void RemoveTempDir(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // Gives the owner full rights back on the top directory, so that one made read-only can be
  // emptied. Errors are ignored.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
