// "handset replay FILE": a recording (control/recording.h) as a regression.
// A fresh handset starts from the recording's snapshot, run as the recorded
// one was (handset serve's monitor, when it had one); the recording's
// changes are made again through the endpoint's own request handler, in
// order; and what the servers say (their debug lines, each endpoint call's
// answer) is compared with what was recorded.
//
// Pacing: a change is made once every observation recorded before it has
// been seen again (or, with --real-time, at its recorded time). Lines are
// compared per thread, in order: a thread of the replay takes the number of
// the recorded thread whose first line it writes first, so threads may
// interleave differently. Answers are compared by call.
//
// The recording is read twice, line by line: once to check it whole before
// anything is run (status 2 with FILE:LINE for one that does not read), and
// once to replay it. Nothing is written to it. What is held at once is the
// observations between two changes, not the recording.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ceplatform_ext.h"
#include "handset.h"
#include "http_client.h"
#include "monitor.h"
#include "report.h"
#include "session.h"
#include "verbs.h"

namespace host {

const char kReplayHelp[] =
    "usage: handset replay [--real-time] [--ignore PATTERN]... [--timeout MS] [--json] FILE\n\n"
    "Starts a fresh handset from the recording's snapshot ('handset serve --record FILE',\n"
    "'handset ctl record start FILE'), run as the recorded one was, makes the recording's\n"
    "changes again in order through the endpoint's own handler, and compares what the\n"
    "servers say with what was recorded: each thread's debug lines in order (threads may\n"
    "interleave differently), and each endpoint call's answer.\n\n"
    "By default a change is made as soon as every observation recorded before it has been\n"
    "seen again; --real-time keeps the recorded gaps instead. --ignore PATTERN (a regular\n"
    "expression, ECMAScript syntax) leaves out the lines it is found in, on both sides; it\n"
    "may be given many times. --timeout MS is how long an observation may take to come\n"
    "(10000 by default).\n\n"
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
      error = "replay against an application (-- COMMAND) is not available in this build";
      return false;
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
      self->m_incoming.push_back(std::move(seen));
    }
    self->m_wake.notify_all();
  }

  int Run(Report& report);

 private:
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

int Replay::Run(Report& report) {
  Reader reader(m_options.file);
  Head head;
  std::string error;
  if (!reader.Open() || !ReadHead(reader, m_options.file, head, error)) {
    report.Error(error.empty() ? "cannot read the recording '" + m_options.file + "'" : error);
    return 2;
  }
  if (head.host == "application") {
    report.Error(m_options.file +
                 ": recorded in an application (a host started with HANDSET_CONTROL): it replays against the "
                 "application only, which this build cannot start");
    return 2;
  }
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
  if (handset_serve("127.0.0.1:0", url, sizeof(url)) != HANDSET_OK) {
    report.Error(url);
    return 1;
  }
  {
    char hostName[64] = "", token[256] = "";
    uint32_t port = 0;
    handset_parse_url(url, hostName, sizeof(hostName), &port, token, sizeof(token), problem, sizeof(problem));
    m_host = hostName;
    m_port = static_cast<int>(port);
    m_token = token;
  }
  m_client = std::make_unique<HttpClient>(
      m_host, m_port,
      HttpClient::Timeouts{std::chrono::seconds(5), std::chrono::seconds(120), std::chrono::seconds(10)});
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
      // The recording began with the monitor waiting: what it says before
      // it waits is not compared.
      while (handset_key_registrations() == 0 && monitor->Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lock(m_mutex);
      m_incoming.clear();
    }
    Clock::time_point start = Clock::now();
    std::string line;
    Event event;
    bool stopAtFirst = !m_options.json;
    while (reader.Next(line)) {
      if (Comment(line)) continue;
      if (!ParseEvent(line, event, error)) {
        report.Error(reader.Where() + error);
        status = 2;
        break;
      }
      if (event.change) {
        if (m_options.realTime)
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(event.seconds)));
        else WaitForObservations();
        if (stopAtFirst && m_divergenceCount != 0) break;
        ApplyChange(event, reader.Line());
        continue;
      }
      std::lock_guard lock(m_mutex);
      if (event.kind == "line") {
        const std::string& text = event.body["text"].get_ref<const std::string&>();
        if (Ignored(text)) {
          ++m_ignored;
          continue;
        }
        ++m_lines;
        m_expected[event.body["thread"].get<uint64_t>()].push_back({text, reader.Line()});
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
      if (stopAtFirst && m_divergenceCount != 0) break;
    }
    if (status == 0 && !(stopAtFirst && m_divergenceCount != 0)) {
      WaitForObservations();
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
    }
    // The replay's end is no part of the comparison.
    ceplat::SetDebugSink(nullptr, nullptr);
    ceplat::SetDebugSink([](void*, const WCHAR*, size_t) {}, nullptr);
    if (monitor) monitor->Stop();
    // The endpoint's end ends the calls still waiting.
    handset_serve_stop();
    for (auto& [id, thread] : m_callThreads) thread.join();
    objects.clear();
    m_client.reset();
  }
  ceplat::SetDebugSink(nullptr, nullptr);
  session.Stop();
  if (status != 0) return status;
  bool ok = m_divergenceCount == 0;
  if (m_options.json) {
    json doc = {
        {"file", m_options.file},
        {"ok", ok},
        {"changes", m_changes},
        {"observations", {{"lines", m_lines}, {"answers", m_answers}, {"matched", m_matched}, {"ignored", m_ignored}}},
        {"divergences", m_divergences},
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
