// "handset replay FILE": a recording (control/recording.h) as a regression.
// A fresh handset starts from the recording's snapshot, run as the recorded
// one was (handset serve's monitor, when it had one); the recording's
// changes are made again through the endpoint's own request handler, in
// order; and what the servers say (their debug lines, each endpoint call's
// answer) is compared with what was recorded.
//
// Pacing: a change is made once every observation recorded before it has
// been seen again (with --real-time, and not before its recorded time). Lines are
// compared per thread, in order: a thread of the replay takes the number of
// the recorded thread whose first line it writes first, so threads may
// interleave differently. Answers are compared by call.
//
// The recording is read twice, line by line: once to check it whole before
// anything is run (status 2 with FILE:LINE for one that does not read), and
// once to replay it. Nothing is written to it. What is held at once is the
// observations between two changes, not the recording.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ceplatform_ext.h"
#include "ceplatform_fd.h"
#include "handset.h"
#include "http_client.h"
#include "monitor.h"
#include "report.h"
#include "session.h"
#include "verbs.h"

extern char** environ;

namespace host {

const char kReplayHelp[] =
    "usage: handset replay [--real-time] [--ignore PATTERN]... [--timeout MS] [--json] FILE\n"
    "                      [-- COMMAND [ARGS...]]\n\n"
    "Starts a fresh handset from the recording's snapshot ('handset serve --record FILE',\n"
    "'handset ctl record start FILE'), run as the recorded one was, makes the recording's\n"
    "changes again in order through the endpoint's own handler, and compares what the\n"
    "servers say with what was recorded: each thread's debug lines in order (threads may\n"
    "interleave differently), and each endpoint call's answer.\n\n"
    "By default a change is made as soon as every observation recorded before it has been\n"
    "seen again; --real-time keeps the recorded gaps besides. --ignore PATTERN (a regular\n"
    "expression, ECMAScript syntax) leaves out the lines it is found in, on both sides; it\n"
    "may be given many times. --timeout MS is how long an observation may take to come\n"
    "(10000 by default).\n\n"
    "With -- COMMAND, the application is started with HANDSET_CONTROL (as a host driven from\n"
    "outside is), and once it is quiet the recording's snapshot is loaded into its handset, the\n"
    "changes are made through its endpoint and its servers' lines are compared.\n\n"
    "Exit status: 0 when everything matched; 1 with the first divergence (the expected and\n"
    "the seen, and the change it followed), or with --json the whole comparison as one\n"
    "document; 2 for a recording that does not read (FILE:LINE: ..., nothing is run).\n"
    "The recording is never written.\n";

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// An event line as the handset reads it (handset_recording_event).
struct Event {
  double seconds = 0;
  std::string kind;
  bool change = false;
  json body, request;
  std::string line;  // as written
};

bool ParseEvent(const std::string& line, Event& event, std::string& error) {
  char problem[2048] = "";
  const char* text = handset_recording_event(line.c_str(), problem, sizeof(problem));
  if (text == nullptr) {
    error = problem;
    return false;
  }
  json j = json::parse(text);
  event.seconds = j["seconds"].get<double>();
  event.kind = j["kind"].get<std::string>();
  event.change = j["change"].get<bool>();
  event.body = std::move(j["body"]);
  event.request = j.contains("request") ? std::move(j["request"]) : json();
  event.line = line;
  return true;
}

struct Options {
  std::string file;
  bool realTime = false;
  bool json = false;
  std::vector<std::regex> ignore;
  std::chrono::milliseconds timeout{10000};
  std::vector<std::string> command;  // after "--": the application
};

bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> std::optional<std::string> {
      if (a == name) {
        if (i + 1 < args.size()) return args[++i];
        error = std::string(name) + " needs a value";
        return std::nullopt;
      }
      return a.substr(std::string(name).size() + 1);
    };
    if (a == "--real-time") {
      o.realTime = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--ignore" || a.rfind("--ignore=", 0) == 0) {
      std::optional<std::string> v = value("--ignore");
      if (!v) return false;
      try {
        o.ignore.emplace_back(*v);
      } catch (const std::regex_error& e) {
        error = "--ignore '" + server_calls::EscapeControls(*v) + "' is no regular expression: " + e.what();
        return false;
      }
    } else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
      std::optional<std::string> v = value("--timeout");
      if (!v) return false;
      try {
        o.timeout = std::chrono::milliseconds(server_calls::ParseDword(*v, "--timeout"));
      } catch (const server_calls::CallError& e) {
        error = e.what();
        return false;
      }
    } else if (a == "--") {
      o.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      if (o.command.empty()) {
        error = "-- needs the application's command";
        return false;
      }
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option '" + server_calls::EscapeControls(a) + "' (handset replay --help)";
      return false;
    } else if (o.file.empty()) {
      o.file = a;
    } else {
      error = "replay takes one recording";
      return false;
    }
  }
  if (o.file.empty()) error = "replay needs a recording (handset replay --help)";
  return error.empty();
}

// A recording read a line at a time, its line ends (LF or CR LF) taken off.
class Reader {
 public:
  explicit Reader(const std::string& path) : m_path(path), m_in(path, std::ios::binary) {}
  bool Open() const { return static_cast<bool>(m_in); }
  bool Next(std::string& line) {
    if (!std::getline(m_in, line)) return false;
    ++m_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }
  size_t Line() const { return m_line; }
  std::string Where() const { return m_path + ":" + std::to_string(m_line) + ": "; }

 private:
  std::string m_path;
  std::ifstream m_in;
  size_t m_line = 0;
};

struct Head {
  std::string host;
  std::string snapshot;  // its text, lines joined with LF
};

// The recording's first lines: its format, its host and the snapshot.
bool ReadHead(Reader& r, const std::string& path, Head& head, std::string& error) {
  static const json format = json::parse(handset_recording_format());
  const std::string header = format["header"].get<std::string>();
  const std::string version = format["version"].dump();
  std::string line;
  if (!r.Next(line) || line != header + " " + version) {
    if (line.rfind(header + " ", 0) == 0)
      error = r.Where() + "a recording of version " + line.substr(header.size() + 1) +
              ", which this handset does not read (it reads " + version + ")";
    else error = r.Where() + "not a recording: its first line is '" + header + " " + version + "'";
    return false;
  }
  bool known = false;
  if (r.Next(line) && line.rfind("host ", 0) == 0)
    for (const json& h : format["hosts"]) known = known || h.get<std::string>() == line.substr(5);
  if (!known) {
    error = r.Where() +
            "the second line names the recorded host: 'host serve', 'host serve monitor', 'host serve monitor "
            "running' or 'host application'";
    return false;
  }
  head.host = line.substr(5);
  size_t first = r.Line() + 1;
  bool ended = false;
  while (r.Next(line)) {
    head.snapshot += line + "\n";
    if (line == "end registry") {
      ended = true;
      break;
    }
  }
  char problem[2048] = "";
  if (!ended) {
    error = r.Where() + "the snapshot has no 'end registry' line";
    return false;
  }
  if (handset_check_snapshot(head.snapshot.c_str(), path.c_str(), static_cast<uint32_t>(first), problem,
                             sizeof(problem)) != HANDSET_OK) {
    error = problem;
    return false;
  }
  return true;
}

bool Comment(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  return at == std::string::npos || line[at] == '#';
}

// Checks every line before anything is run.
bool CheckRecording(const std::string& path, std::string& error) {
  Reader r(path);
  if (!r.Open()) {
    error = "cannot read the recording '" + path + "'";
    return false;
  }
  Head head;
  if (!ReadHead(r, path, head, error)) return false;
  std::string line;
  Event event;
  std::set<uint64_t> calls;
  while (r.Next(line)) {
    if (Comment(line)) continue;
    std::string problem;
    if (!ParseEvent(line, event, problem)) {
      error = r.Where() + problem;
      return false;
    }
    if (event.kind == "call" && !calls.insert(event.body["id"].get<uint64_t>()).second) {
      error = r.Where() + "a second call " + event.body["id"].dump();
      return false;
    }
    if (event.kind == "answer" && !calls.count(event.body["id"].get<uint64_t>())) {
      error = r.Where() + "the answer of call " + event.body["id"].dump() + ", which no call before it made";
      return false;
    }
  }
  return true;
}

// A report that says nothing: the replayed monitor's calls are compared,
// not printed.
class SilentReport final : public Report {
 public:
  void Call(const server_calls::CallResult&, const std::string&) override {}
  void MainCall(const server_calls::CallResult&) override {}
  void Say(const std::string&) override {}
  void Line(const std::string&) override {}
  void Section(const std::string&) override {}
  void StrayDebug(const std::string&, const std::string&) override {}
  void Answer(const std::string&, const std::string&, const std::string&) override {}
  void Set(const std::string&, nlohmann::json) override {}
  void Error(const std::string&) override {}
  int Finish(int status) override { return status; }
};

// The application a replay runs against: started with HANDSET_CONTROL
// asking for an endpoint on any free port, whose URL it writes on standard
// error ("handset: control endpoint at URL"); the rest of its standard error
// is passed on. Its standard output is the replay's.
class Application {
 public:
  ~Application() { End(); }

  bool Start(const std::vector<std::string>& command, std::chrono::milliseconds timeout, std::string& url,
             std::string& error) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
      error = std::string("cannot start the application: ") + std::strerror(errno);
      return false;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "HANDSET_CONTROL=", 16) != 0) env.emplace_back(*e);
    env.emplace_back("HANDSET_CONTROL=127.0.0.1:0");
    std::vector<char*> argv, envp;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    int spawned = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(err[0]);
      m_pid = -1;
      error = "cannot start '" + server_calls::EscapeControls(command[0]) + "': " + std::strerror(spawned);
      return false;
    }
    m_err = err[0];
    // Its first lines, up to the endpoint's.
    const std::string mark = "handset: control endpoint at ";
    std::string pending;
    auto deadline = Clock::now() + timeout;
    while (url.empty()) {
      int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p = {m_err, POLLIN, 0};
      char buffer[4096];
      ssize_t n = left > 0 && ::poll(&p, 1, left) == 1 ? ::read(m_err, buffer, sizeof(buffer)) : -1;
      if (n <= 0) {
        error = "the application (" + server_calls::EscapeControls(command[0]) +
                ") opened no control endpoint: it does not start the handset, or ended" +
                (pending.empty() ? "" : ": " + server_calls::EscapeControls(pending));
        return false;
      }
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while (url.empty() && (end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.rfind(mark, 0) == 0) url = line.substr(mark.size());
        else std::cerr << line << "\n";
      }
    }
    std::cerr << pending << std::flush;
    int fd = m_err;
    // The rest as it comes, to the end. A piece that cannot be written (this
    // process's standard error closed) is lost, and the reading goes on: the
    // application must never block on a full pipe.
    m_forward = std::thread([fd] {
      char buffer[4096];
      ssize_t n;
      while ((n = ceplat::ReadSome(fd, buffer, sizeof(buffer))) > 0)
        (void)ceplat::WriteFully(STDERR_FILENO, buffer, static_cast<size_t>(n));
    });
    return true;
  }

  // Waits a moment for the application to end on its own, then ends it
  // (SIGTERM, and SIGKILL after 5 s); its exit status, 128 + the signal for
  // one a signal ended.
  int End() {
    int status = -1;
    if (m_pid > 0) {
      int raw = 0;
      bool done = false;
      for (int i = 0; i < 2000 && !done; ++i) {
        if (i == 100) ::kill(m_pid, SIGTERM);
        if (i == 600) ::kill(m_pid, SIGKILL);
        done = ::waitpid(m_pid, &raw, WNOHANG) == m_pid;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!done) ::waitpid(m_pid, &raw, 0);
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      m_pid = -1;
    }
    if (m_forward.joinable()) m_forward.join();
    if (m_err >= 0) ::close(m_err);
    m_err = -1;
    return status;
  }

 private:
  pid_t m_pid = -1;
  int m_err = -1;
  std::thread m_forward;
};

// A recording followed as its recorder writes it: each debug line, once
// whole, with the recorder's number of its thread.
class Tail {
 public:
  using OnLine = std::function<void(uint64_t thread, std::string text)>;
  ~Tail() { Stop(); }

  void Start(const std::string& path, OnLine onLine) {
    m_thread = std::thread([this, path, onLine = std::move(onLine)] { Follow(path, onLine); });
  }
  // Reads what is written by now, then ends.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Follow(const std::string& path, const OnLine& onLine) {
    int fd = -1;
    std::string pending;
    bool events = false;  // past the snapshot
    for (;;) {
      bool stopping = m_stop.load();
      if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      char buffer[65536];
      if (fd >= 0) n = ::read(fd, buffer, sizeof(buffer));
      if (n > 0) {
        pending.append(buffer, static_cast<size_t>(n));
        size_t at = 0, end;
        while ((end = pending.find('\n', at)) != std::string::npos) {
          std::string line = pending.substr(at, end - at);
          at = end + 1;
          if (!events) {
            events = line == "end registry";
            continue;
          }
          const char* event = handset_recording_event(line.c_str(), nullptr, 0);
          if (event == nullptr) continue;
          json e = json::parse(event);
          if (e["kind"] == "line") onLine(e["body"]["thread"].get<uint64_t>(), e["body"]["text"].get<std::string>());
        }
        pending.erase(0, at);
        continue;
      }
      if (stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// How many lines of one thread a replay reads ahead of what it has seen.
constexpr size_t kReadAhead = 4096;

thread_local bool t_replayCall = false;

struct Expected {
  std::string text;
  size_t line;  // in the recording
};

struct Seen {
  uint32_t thread;
  std::string text;
};

class Replay {
 public:
  explicit Replay(const Options& options) : m_options(options) {}

  static void Sink(void* context, const WCHAR* text, size_t length) {
    // A call's lines are its answer's.
    if (t_replayCall || handset_in_endpoint_call()) return;
    while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
    auto* self = static_cast<Replay*>(context);
    Seen seen{ThreadNumber(), ceplat::ToUtf8(ceplat::WStringView(text, length))};
    {
      std::lock_guard lock(self->m_mutex);
      ++self->m_arrived;
      self->m_incoming.push_back(std::move(seen));
    }
    self->m_wake.notify_all();
  }

  int Run(Report& report);

 private:
  bool Connect(const std::string& url, std::string& error);
  void Settle(std::chrono::milliseconds quiet);
  int Compare(Reader& reader, Report& report);
  int RunHere(Reader& reader, const Head& head, Report& report);
  int RunAgainst(Reader& reader, const Head& head, Report& report);
  static uint32_t ThreadNumber() {
    static std::atomic<uint32_t> next{0};
    static thread_local uint32_t id = ++next;
    return id;
  }

  bool Ignored(const std::string& text) const {
    for (const std::regex& r : m_options.ignore)
      if (std::regex_search(text, r)) return true;
    return false;
  }

  // Under m_mutex: matches what has come against what was recorded.
  void MatchLocked();
  void Diverge(json divergence) {
    if (m_divergences.size() < 1000) m_divergences.push_back(std::move(divergence));
    ++m_divergenceCount;
  }
  json After() const { return m_lastChange.is_null() ? json(nullptr) : m_lastChange; }
  // Waits until every observation read so far has been seen (true), or the
  // timeout (false, the missing ones reported).
  bool WaitForObservations();
  bool Outstanding() const;
  void ApplyChange(const Event& event, size_t line);
  // One request to the endpoint; false with the reason when it was refused.
  bool Send(HttpClient& client, const json& request, int& status, std::string& answer);

  const Options& m_options;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Seen> m_incoming;
  size_t m_arrived = 0;  // lines that came, ever
  std::optional<int> m_applicationStatus;
  // Recorded thread -> its lines not seen yet; a replay thread -> its
  // number in the recording, and its lines not yet matched.
  std::map<uint64_t, std::deque<Expected>> m_expected;
  std::map<uint32_t, uint64_t> m_threadOf;
  std::set<uint64_t> m_taken;
  std::map<uint32_t, std::deque<std::string>> m_pending;
  // Answers by call: expected (recorded) and seen.
  std::map<uint64_t, std::pair<json, size_t>> m_expectedAnswers;
  std::map<uint64_t, json> m_seenAnswers;
  std::map<uint64_t, std::thread> m_callThreads;
  std::vector<uint64_t> m_callsDone;  // calls answered whose threads are not joined yet
  std::string m_host, m_token;
  int m_port = 0;
  std::unique_ptr<HttpClient> m_client;
  json m_lastChange;
  std::vector<json> m_divergences;
  uint64_t m_divergenceCount = 0;
  uint64_t m_changes = 0, m_lines = 0, m_answers = 0, m_matched = 0, m_ignored = 0;
};

void Replay::MatchLocked() {
  while (!m_incoming.empty()) {
    Seen s = std::move(m_incoming.front());
    m_incoming.pop_front();
    if (Ignored(s.text)) continue;
    m_pending[s.thread].push_back(std::move(s.text));
  }
  // A replay thread's first line names the recorded thread it is: the
  // first not taken whose next line it is.
  for (auto& [thread, lines] : m_pending) {
    if (lines.empty() || m_threadOf.count(thread)) continue;
    for (auto& [number, expected] : m_expected) {
      if (m_taken.count(number) || expected.empty() || expected.front().text != lines.front()) continue;
      m_threadOf[thread] = number;
      m_taken.insert(number);
      break;
    }
  }
  for (auto& [thread, lines] : m_pending) {
    auto mapped = m_threadOf.find(thread);
    if (mapped == m_threadOf.end()) continue;
    std::deque<Expected>& expected = m_expected[mapped->second];
    while (!lines.empty() && !expected.empty()) {
      if (lines.front() != expected.front().text)
        Diverge({{"line", expected.front().line},
                 {"kind", "line"},
                 {"thread", mapped->second},
                 {"expected", expected.front().text},
                 {"seen", lines.front()},
                 {"after", After()}});
      else ++m_matched;
      lines.pop_front();
      expected.pop_front();
    }
  }
  for (auto it = m_seenAnswers.begin(); it != m_seenAnswers.end();) {
    auto expected = m_expectedAnswers.find(it->first);
    if (expected == m_expectedAnswers.end()) {
      ++it;
      continue;
    }
    json want = expected->second.first;
    want.erase("id");
    if (want != it->second)
      Diverge({{"line", expected->second.second},
               {"kind", "answer"},
               {"call", it->first},
               {"expected", want.value("text", want.dump())},
               {"seen", it->second.is_object() ? it->second.value("text", it->second.dump()) : it->second.dump()},
               {"after", After()}});
    else ++m_matched;
    m_expectedAnswers.erase(expected);
    it = m_seenAnswers.erase(it);
  }
}

bool Replay::Outstanding() const {
  if (!m_expectedAnswers.empty()) return true;
  for (const auto& [number, expected] : m_expected)
    if (!expected.empty()) return true;
  return false;
}

bool Replay::WaitForObservations() {
  std::unique_lock lock(m_mutex);
  auto deadline = Clock::now() + m_options.timeout;
  for (;;) {
    MatchLocked();
    if (!Outstanding()) return true;
    if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      MatchLocked();
      if (!Outstanding()) return true;
      break;
    }
  }
  // What never came, and what came instead.
  for (auto& [number, expected] : m_expected) {
    if (expected.empty()) continue;
    std::string instead;
    for (const auto& [thread, mapped] : m_threadOf)
      if (mapped == number && !m_pending[thread].empty()) instead = m_pending[thread].front();
    if (instead.empty())
      for (const auto& [thread, lines] : m_pending)
        if (!m_threadOf.count(thread) && !lines.empty()) instead = lines.front();
    Diverge({{"line", expected.front().line},
             {"kind", "line"},
             {"thread", number},
             {"expected", expected.front().text},
             {"seen", instead.empty() ? json(nullptr) : json(instead)},
             {"after", After()}});
    expected.clear();
  }
  for (auto& [id, answer] : m_expectedAnswers)
    Diverge({{"line", answer.second},
             {"kind", "answer"},
             {"call", id},
             {"expected", answer.first.value("text", answer.first.dump())},
             {"seen", nullptr},
             {"after", After()}});
  m_expectedAnswers.clear();
  return false;
}

bool Replay::Send(HttpClient& client, const json& request, int& status, std::string& answer) {
  std::string body = request["body"].get<std::string>(), failure;
  std::string method = request["method"].get<std::string>();
  bool sends = method == "POST" || method == "PUT";
  if (!client.Send(method, request["target"].get<std::string>(), {{"Authorization", "Bearer " + m_token}},
                   sends ? &body : nullptr, request["contentType"].get<std::string>(), status, answer, failure)) {
    status = 0;
    answer = failure;
    return false;
  }
  return status == 200;
}

void Replay::ApplyChange(const Event& event, size_t line) {
  ++m_changes;
  m_lastChange = {{"line", line}, {"event", event.line}};
  // The threads of the calls answered so far are done with: a replay holds
  // those still running, not every call it made.
  std::vector<uint64_t> done;
  {
    std::lock_guard lock(m_mutex);
    done.swap(m_callsDone);
  }
  for (uint64_t id : done) {
    m_callThreads[id].join();
    m_callThreads.erase(id);
  }
  if (event.kind == "call") {
    // A call may block (a wait for the keyboard): it runs beside the
    // replay, on a connection of its own, and its answer is an observation.
    uint64_t id = event.body["id"].get<uint64_t>();
    json request = event.request;
    m_callThreads[id] = std::thread([this, id, request] {
      t_replayCall = true;
      HttpClient client(m_host, m_port, {std::chrono::seconds(5), std::chrono::seconds(700), std::chrono::seconds(10)});
      int status = 0;
      std::string answer;
      bool made = Send(client, request, status, answer);
      json body = json::parse(answer, nullptr, false);
      if (!made) body = {{"text", "refused (" + std::to_string(status) + "): " + answer}};
      {
        std::lock_guard lock(m_mutex);
        m_seenAnswers[id] = std::move(body);
        m_callsDone.push_back(id);
      }
      m_wake.notify_all();
    });
    return;
  }
  int status = 0;
  std::string answer;
  if (!Send(*m_client, event.request, status, answer)) {
    std::lock_guard lock(m_mutex);
    Diverge({{"line", line},
             {"kind", "change"},
             {"expected", "the change made"},
             {"seen", "refused (" + std::to_string(status) + "): " + answer},
             {"after", After()}});
  }
}

// The changes go to an endpoint: the replay's own handset's, or the
// application's.
bool Replay::Connect(const std::string& url, std::string& error) {
  char hostName[64] = "", token[256] = "", problem[512] = "";
  uint32_t port = 0;
  if (handset_parse_url(url.c_str(), hostName, sizeof(hostName), &port, token, sizeof(token), problem,
                        sizeof(problem)) != HANDSET_OK) {
    error = problem;
    return false;
  }
  m_host = hostName;
  m_port = static_cast<int>(port);
  m_token = token;
  m_client = std::make_unique<HttpClient>(
      m_host, m_port,
      HttpClient::Timeouts{std::chrono::seconds(5), std::chrono::seconds(120), std::chrono::seconds(10)});
  return true;
}

// What a handset says before the recording's start is not compared: once
// it has been quiet for a moment, what it said is let go.
void Replay::Settle(std::chrono::milliseconds quiet) {
  auto deadline = Clock::now() + m_options.timeout;
  size_t seen = static_cast<size_t>(-1);
  for (;;) {
    size_t now;
    {
      std::lock_guard lock(m_mutex);
      now = m_arrived;
    }
    if (now == seen || Clock::now() > deadline) break;
    seen = now;
    std::this_thread::sleep_for(quiet);
  }
  std::lock_guard lock(m_mutex);
  m_incoming.clear();
}

int Replay::Compare(Reader& reader, Report& report) {
  Clock::time_point start = Clock::now();
  std::string line, error;
  Event event;
  bool stopAtFirst = !m_options.json;
  while (reader.Next(line)) {
    if (Comment(line)) continue;
    if (!ParseEvent(line, event, error)) {
      report.Error(reader.Where() + error);
      return 2;
    }
    if (event.change) {
      // With --real-time a change also waits for its recorded time; never
      // does it go ahead of what was seen before it (a call's answer among
      // them), which a slow machine would otherwise race.
      if (m_options.realTime)
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(event.seconds)));
      WaitForObservations();
      if (stopAtFirst && m_divergenceCount != 0) return 0;
      ApplyChange(event, reader.Line());
      continue;
    }
    std::unique_lock lock(m_mutex);
    if (event.kind == "line") {
      const std::string& text = event.body["text"].get_ref<const std::string&>();
      if (Ignored(text)) {
        ++m_ignored;
        continue;
      }
      ++m_lines;
      std::deque<Expected>& expected = m_expected[event.body["thread"].get<uint64_t>()];
      expected.push_back({text, reader.Line()});
      // A long stretch without a change is read no further ahead of the
      // handset than this: what a replay holds stays bounded.
      if (expected.size() > kReadAhead) {
        lock.unlock();
        WaitForObservations();
        if (stopAtFirst && m_divergenceCount != 0) return 0;
        continue;
      }
    } else if (event.kind == "answer") {
      ++m_answers;
      m_expectedAnswers[event.body["id"].get<uint64_t>()] = {event.body, reader.Line()};
    } else {
      Diverge({{"line", reader.Line()},
               {"kind", "dropped"},
               {"expected", std::to_string(event.body["lines"].get<uint64_t>()) +
                                " lines the recorder lost: the recording is not whole"},
               {"seen", nullptr},
               {"after", After()}});
    }
    MatchLocked();
    if (stopAtFirst && m_divergenceCount != 0) return 0;
  }
  WaitForObservations();
  if (stopAtFirst && m_divergenceCount != 0) return 0;
  // What a thread says beyond the recording is a divergence too: the
  // replay looks a moment longer for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(m_mutex);
  MatchLocked();
  for (auto& [thread, lines] : m_pending) {
    if (lines.empty()) continue;
    auto mapped = m_threadOf.find(thread);
    Diverge({{"line", nullptr},
             {"kind", "line"},
             {"thread", mapped == m_threadOf.end() ? json(nullptr) : json(mapped->second)},
             {"expected", nullptr},
             {"seen", lines.front()},
             {"after", After()}});
    lines.clear();
  }
  return 0;
}

// A fresh handset of the replay's own, run as the recorded one was.
int Replay::RunHere(Reader& reader, const Head& head, Report& report) {
  std::string error;
  Session session;
  if (!session.Start("", error)) {
    report.Error(error);
    return 1;
  }
  char problem[2048] = "";
  if (handset_load_snapshot(head.snapshot.c_str(), m_options.file.c_str(), problem, sizeof(problem)) != HANDSET_OK) {
    report.Error(problem);
    return 2;
  }
  // The changes go through an endpoint of the replay's own, as they came to
  // the recorded handset.
  char url[512] = "";
  if (handset_serve("127.0.0.1:0", url, sizeof(url)) != HANDSET_OK || !Connect(url, error)) {
    report.Error(error.empty() ? url : error);
    return 1;
  }
  ceplat::SetDebugSink(Sink, this);
  int status = 0;
  {
    SilentReport silent;
    std::vector<comhost::ComPtr<IUnknown>> objects;
    std::optional<Monitor> monitor;
    if (head.host != "serve") {
      objects = session.Objects({server_calls::Server::QuillonLink}, error);
      if (objects.empty()) {
        report.Error(error);
        ceplat::SetDebugSink(nullptr, nullptr);
        handset_serve_stop();
        return 1;
      }
      monitor.emplace(objects[0].Get(), silent, Monitor::Periods::Restarting);
      monitor->Start();
    }
    if (head.host == "serve monitor running") {
      // The recording began with the monitor waiting.
      while (handset_key_registrations() == 0 && monitor->Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Settle(std::chrono::milliseconds(50));
    }
    status = Compare(reader, report);
    // The replay's end is no part of the comparison.
    ceplat::SetDebugSink([](void*, const WCHAR*, size_t) {}, nullptr);
    if (monitor) monitor->Stop();
    // The endpoint's end ends the calls still waiting.
    handset_serve_stop();
    for (auto& [id, thread] : m_callThreads) thread.join();
    objects.clear();
    m_client.reset();
  }
  session.Stop();
  ceplat::SetDebugSink(nullptr, nullptr);
  return status;
}

json Request(const std::string& method, const std::string& target, const json& body) {
  return {{"method", method}, {"target", target}, {"contentType", "application/json"}, {"body", body.dump()}};
}

// The application started with HANDSET_CONTROL: the recording's snapshot
// loaded into its handset, its changes made through its endpoint, and what
// its servers say taken from a recording of the application's own, which
// its recorder writes as the recorder wrote the one replayed.
int Replay::RunAgainst(Reader& reader, const Head& head, Report& report) {
  std::string error, url;
  Application app;
  if (!app.Start(m_options.command, m_options.timeout, url, error) || !Connect(url, error)) {
    report.Error(error);
    app.End();
    return 1;
  }
  std::error_code failed;
  std::string folder = (std::filesystem::temp_directory_path(failed) / "handset-replay-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    report.Error("cannot make a folder for the application's recording");
    app.End();
    return 1;
  }
  std::string own = folder + "/application.handset";
  int status = 0;
  std::string answer;
  if (!Send(*m_client, Request("POST", "/api/record", {{"start", own}}), status, answer)) {
    report.Error("the application's endpoint does not record (" + std::to_string(status) + "): " + answer);
    app.End();
    std::filesystem::remove_all(folder, failed);
    return 1;
  }
  Tail tail;
  tail.Start(own, [this](uint64_t thread, std::string text) {
    {
      std::lock_guard lock(m_mutex);
      ++m_arrived;
      m_incoming.push_back({static_cast<uint32_t>(thread), std::move(text)});
    }
    m_wake.notify_all();
  });
  // The application's start is not compared: once it is quiet, it has come
  // to where the recording began.
  Settle(std::chrono::milliseconds(200));
  if (!Send(*m_client, Request("POST", "/api/snapshot", {{"load", head.snapshot}, {"source", m_options.file}}), status,
            answer)) {
    report.Error("the application's handset does not take the recording's snapshot (" + std::to_string(status) +
                 "): " + answer);
    status = 1;
  } else {
    status = Compare(reader, report);
  }
  int sent = 0;
  Send(*m_client, Request("POST", "/api/record", {{"stop", true}}), sent, answer);
  m_applicationStatus = app.End();
  for (auto& [id, thread] : m_callThreads) thread.join();
  tail.Stop();
  m_client.reset();
  std::filesystem::remove_all(folder, failed);
  return status;
}

int Replay::Run(Report& report) {
  Reader reader(m_options.file);
  Head head;
  std::string error;
  if (!reader.Open() || !ReadHead(reader, m_options.file, head, error)) {
    report.Error(error.empty() ? "cannot read the recording '" + m_options.file + "'" : error);
    return 2;
  }
  if (head.host == "application" && m_options.command.empty()) {
    report.Error(m_options.file +
                 ": recorded in an application (a host started with HANDSET_CONTROL): replay it against the "
                 "application, with -- COMMAND...");
    return 2;
  }
  int status = m_options.command.empty() ? RunHere(reader, head, report) : RunAgainst(reader, head, report);
  if (status != 0) return status;
  bool ok = m_divergenceCount == 0;
  if (m_options.json) {
    json doc = {
        {"file", m_options.file},
        {"ok", ok},
        {"changes", m_changes},
        {"observations", {{"lines", m_lines}, {"answers", m_answers}, {"matched", m_matched}, {"ignored", m_ignored}}},
        {"divergences", m_divergences},
        {"application", m_applicationStatus ? json{{"status", *m_applicationStatus}} : json(nullptr)},
        {"divergenceCount", m_divergenceCount}};
    std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << std::endl;
    return ok ? 0 : 1;
  }
  if (ok) {
    std::cout << "handset: " << m_options.file << " replayed: " << m_changes << " changes, " << m_matched
              << " observations matched (" << m_lines << " lines, " << m_answers << " answers";
    if (m_ignored != 0) std::cout << ", " << m_ignored << " lines ignored";
    std::cout << ")" << std::endl;
    return 0;
  }
  const json& d = m_divergences.front();
  std::string where = d["line"].is_null() ? m_options.file + ": " : m_options.file + ":" + d["line"].dump() + ": ";
  std::string what = d["kind"] == "answer"     ? "the answer of call " + d["call"].dump() + " differs"
                     : d["kind"] == "change"   ? "the change was refused"
                     : d["kind"] == "dropped"  ? "the recording lost lines"
                     : d["expected"].is_null() ? "a line the recording does not hold" +
                                                     (d["thread"].is_null() ? std::string(" (on a thread of its own)")
                                                                            : " on thread " + d["thread"].dump())
                                               : "the servers said something else on thread " + d["thread"].dump();
  std::cout << where << "divergence: " << what;
  if (d["after"].is_object())
    std::cout << " (after the change at line " << d["after"]["line"].dump() << ": "
              << server_calls::EscapeControls(d["after"]["event"].get<std::string>()) << ")";
  else std::cout << " (before any change)";
  std::cout << "\n  expected: "
            << (d["expected"].is_null() ? "(nothing)" : server_calls::EscapeControls(d["expected"].get<std::string>()))
            << "\n  seen:     "
            << (d["seen"].is_null() ? "(nothing)" : server_calls::EscapeControls(d["seen"].get<std::string>()))
            << std::endl;
  if (m_divergenceCount > 1)
    std::cout << "  (" << m_divergenceCount << " divergences in all; --json lists them)" << std::endl;
  return 1;
}

}  // namespace

int RunReplay(const Invocation& invocation, Report& report) {
  Options options;
  std::string error;
  if (!ParseOptions(invocation.args, options, error)) {
    report.Error(error);
    return 2;
  }
  // Nothing is run for a recording that does not read.
  if (!CheckRecording(options.file, error)) {
    report.Error(error);
    return 2;
  }
  Replay replay(options);
  return replay.Run(report);
}

}  // namespace host
