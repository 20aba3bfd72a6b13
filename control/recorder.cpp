// The recorder; see recorder.h.
#include "recorder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ceplatform_ext.h"
#include "handset.h"
#include "handset_running.h"
#include "log_buffer.h"
#include "recording.h"

namespace handset::control::recorder {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// A debug line as the tap saw it, or an event made already.
struct Item {
  double seconds = 0;
  bool line = false;
  uint32_t thread = 0;
  const void* caller = nullptr;
  std::u16string text;
  std::string event;  // a change or an answer: its line without the time
  recording::Kind kind = recording::Kind::Line;
  json body;
};

struct Record {
  std::string path;
  FILE* file = nullptr;
  Clock::time_point start;
  std::mutex mutex;  // the queue
  std::condition_variable wake;
  std::deque<Item> queue;
  size_t queuedBytes = 0;
  uint64_t dropped = 0;
  bool stop = false;
  std::thread writer;
  // The writer's own.
  std::map<uint32_t, uint64_t> threads;  // id -> number in order of appearance
  std::string failure;                   // the first write that failed
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> nextCall{0};
  bool application = false;  // only the changes from outside are recorded
};

std::mutex g_mutex;  // Start and Stop
std::atomic<Record*> g_recording{nullptr};
std::mutex g_hostMutex;
std::string g_host = "application";
thread_local bool t_inCall = false;
thread_local bool t_fromOutside = false;

uint32_t ThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

double Since(const Record& r) { return std::chrono::duration<double>(Clock::now() - r.start).count(); }

void Push(Record& r, Item&& item, size_t bytes) {
  std::lock_guard lock(r.mutex);
  if (r.stop) return;
  if (r.queuedBytes + bytes > kMaxQueuedBytes) {
    ++r.dropped;
    return;
  }
  r.queuedBytes += bytes;
  r.queue.push_back(std::move(item));
  if (r.queue.size() == 1) r.wake.notify_one();
}

// Called by whatever writes a debug line, a server among them: a line the
// recording cannot take for want of memory is counted as dropped.
void Tap(void*, const WCHAR* text, size_t length, const void* caller) noexcept {
  Record* r = g_recording.load(std::memory_order_acquire);
  if (r == nullptr || t_inCall) return;
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  try {
    Item item;
    item.seconds = Since(*r);
    item.line = true;
    item.thread = ThreadId();
    item.caller = caller;
    item.text.assign(text, length);
    Push(*r, std::move(item), length * 2 + sizeof(Item));
  } catch (...) {
    std::lock_guard lock(r->mutex);
    if (!r->stop) ++r->dropped;
  }
}

void PushEvent(Record& r, recording::Kind kind, json body) {
  Item item;
  item.seconds = Since(r);
  item.kind = kind;
  item.body = std::move(body);
  Push(r, std::move(item), sizeof(Item) + 256);
}

// A change the recording cannot take for want of memory is counted as one
// the queue had no room for: the change itself is made all the same.
void OnChange(const OutsideChange& change) noexcept {
  Record* r = g_recording.load(std::memory_order_acquire);
  if (r == nullptr || (r->application && !t_fromOutside)) return;
  try {
    recording::Event e = recording::ChangeEvent(change);
    PushEvent(*r, e.kind, std::move(e.body));
  } catch (...) {
    std::lock_guard lock(r->mutex);
    if (!r->stop) ++r->dropped;
  }
}

void WriteLine(Record& r, const std::string& line) {
  if (!r.failure.empty()) return;
  if (std::fwrite(line.data(), 1, line.size(), r.file) != line.size() || std::fputc('\n', r.file) == EOF)
    r.failure = "cannot write the recording '" + r.path + "': " + std::strerror(errno);
  else r.events.fetch_add(1, std::memory_order_relaxed);
}

void WriteLoop(Record& r) {
  std::deque<Item> batch;
  for (;;) {
    uint64_t dropped = 0;
    bool stopping;
    {
      std::unique_lock lock(r.mutex);
      r.wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return r.stop || !r.queue.empty(); });
      batch.swap(r.queue);
      r.queuedBytes = 0;
      dropped = r.dropped;
      r.dropped = 0;
      stopping = r.stop;
    }
    for (Item& item : batch) {
      if (item.line) {
        auto [it, added] = r.threads.emplace(item.thread, r.threads.size() + 1);
        (void)added;
        json body = {
            {"thread", it->second}, {"server", LogHub::ServerOf(item.caller)}, {"text", ceplat::ToUtf8(item.text)}};
        WriteLine(r, recording::Format(item.seconds, recording::Kind::Line, body));
      } else {
        WriteLine(r, recording::Format(item.seconds, item.kind, item.body));
      }
    }
    if (dropped != 0) WriteLine(r, recording::Format(Since(r), recording::Kind::Dropped, {{"lines", dropped}}));
    batch.clear();
    if (r.failure.empty() && std::fflush(r.file) != 0)
      r.failure = "cannot write the recording '" + r.path + "': " + std::strerror(errno);
    if (stopping) {
      std::lock_guard lock(r.mutex);
      if (r.queue.empty()) return;
    }
  }
}

uint32_t Fail(uint32_t code, std::string& error, const std::string& text) {
  error = text;
  return code;
}

}  // namespace

bool InCall() { return t_inCall; }

FromOutside::FromOutside() : m_was(t_fromOutside) { t_fromOutside = true; }
FromOutside::~FromOutside() { t_fromOutside = m_was; }

void SetHost(const std::string& host) {
  std::lock_guard lock(g_hostMutex);
  g_host = host;
}

uint32_t Start(const std::string& path, const std::string& hostGiven, std::string& error) {
  static std::once_flag tap;
  std::call_once(tap, [] { ceplat::AddDebugTap(Tap, nullptr); });
  std::string host = hostGiven;
  if (host.empty()) {
    std::lock_guard lock(g_hostMutex);
    host = g_host;
  }
  if (!recording::KnownHost(host)) return Fail(HANDSET_ERR_INVALID_PARAMETER, error, "unknown host '" + host + "'");
  if (path.empty()) return Fail(HANDSET_ERR_INVALID_PARAMETER, error, "no file given for the recording");
  std::lock_guard lock(g_mutex);
  if (Record* r = g_recording.load())
    return Fail(HANDSET_ERR_ALREADY_EXISTS, error, "a recording is being made already, to " + r->path);
  // The snapshot and the start of the recording are one step: every change
  // after the snapshot is recorded, none before it.
  auto hold = HoldHandset();
  std::string snapshot;
  if (!TakeSnapshot(snapshot))
    return Fail(HANDSET_ERR_NOT_READY, error, "the handset is not running (handset_start first)");
  // What allocates comes before the file is made: a start that fails leaves
  // no file behind, and the next start to the same path can succeed.
  auto r = std::make_unique<Record>();
  r->path = path;
  std::string head =
      std::string(recording::kHeader) + " " + std::to_string(recording::kVersion) + "\nhost " + host + "\n" + snapshot;
  // A new file only, never through a link: a recording replaces nothing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(e == EEXIST ? HANDSET_ERR_ALREADY_EXISTS : HANDSET_ERR_ACCESS_DENIED, error,
                "cannot create the recording '" + path + "': " + std::strerror(e) +
                    (e == EEXIST ? " (a recording never replaces a file)" : ""));
  }
  r->file = ::fdopen(fd, "w");
  if (r->file == nullptr) {
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(HANDSET_ERR_ACCESS_DENIED, error, "cannot write the recording '" + path + "'");
  }
  auto abandon = [&] {
    std::fclose(r->file);
    ::unlink(path.c_str());
  };
  if (std::fwrite(head.data(), 1, head.size(), r->file) != head.size() || std::fflush(r->file) != 0) {
    int e = errno;
    abandon();
    return Fail(HANDSET_ERR_ACCESS_DENIED, error, "cannot write the recording '" + path + "': " + std::strerror(e));
  }
  r->start = Clock::now();
  r->application = host == "application";
  Record& running = *r;
  try {
    r->writer = std::thread([&running] { WriteLoop(running); });
  } catch (...) {
    abandon();
    throw;
  }
  g_recording.store(r.release(), std::memory_order_release);
  SetChangeObserver(OnChange);
  return HANDSET_OK;
}

uint32_t Stop(uint64_t& events, std::string& path, std::string& error) {
  std::lock_guard lock(g_mutex);
  Record* r = nullptr;
  // Where a stopped recording is kept, and the room for it: made while the
  // recording still runs, so that a stop that runs out of memory leaves it
  // running and can be made again.
  static auto* retired = new std::vector<std::unique_ptr<Record>>;
  retired->reserve(retired->size() + 1);
  {
    auto hold = HoldHandset();
    r = g_recording.load();
    if (r == nullptr) return Fail(HANDSET_ERR_NOT_FOUND, error, "no recording is being made");
    path = r->path;
    SetChangeObserver(nullptr);
    g_recording.store(nullptr, std::memory_order_release);
  }
  // A tap that read the pointer before it went may still push: the queue
  // takes it until the writer ends, and the recording lives on (it is
  // small) so that no late writer touches freed memory.
  {
    std::lock_guard queue(r->mutex);
    r->stop = true;
  }
  r->wake.notify_all();
  r->writer.join();
  bool closed = std::fclose(r->file) == 0;
  int closeError = errno;
  events = r->events.load();
  r->file = nullptr;
  // Kept, not freed: a tap that read the pointer before it went may still
  // look at the queue (and finds it stopped).
  retired->emplace_back(r);
  // The recording is stopped: what follows only words a failure.
  if (!r->failure.empty()) return Fail(HANDSET_ERR_ACCESS_DENIED, error, r->failure);
  if (!closed)
    return Fail(HANDSET_ERR_ACCESS_DENIED, error,
                "cannot write the recording '" + r->path + "': " + std::strerror(closeError));
  return HANDSET_OK;
}

bool Recording(uint64_t* events, std::string* path) {
  std::lock_guard lock(g_mutex);
  auto* r = g_recording.load();
  if (r == nullptr) return false;
  if (events) *events = r->events.load();
  if (path) *path = r->path;
  return true;
}

CallRecord::CallRecord(const std::string& server, const std::string& method, const std::vector<std::string>& args)
    : m_was(t_inCall) {
  t_inCall = true;
  Record* r = g_recording.load(std::memory_order_acquire);
  if (r == nullptr) return;
  m_id = r->nextCall.fetch_add(1) + 1;
  PushEvent(*r, recording::Kind::Call, {{"id", m_id}, {"server", server}, {"method", method}, {"args", args}});
}

CallRecord::~CallRecord() { t_inCall = m_was; }

void CallRecord::Answer(const json& answer) {
  Record* r = g_recording.load(std::memory_order_acquire);
  if (r == nullptr || m_id == 0) return;
  json body = answer;
  body["id"] = m_id;
  PushEvent(*r, recording::Kind::Answer, std::move(body));
}

}  // namespace handset::control::recorder

extern "C" uint32_t handset_record_start(const char* path, const char* host, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    std::string problem;
    uint32_t rc = handset::control::recorder::Start(path ? path : "", host ? host : "", problem);
    handset::SetStartError(error, error_size, problem);
    return rc;
  });
}

extern "C" uint32_t handset_record_stop(uint64_t* events, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    uint64_t count = 0;
    std::string problem, path;
    uint32_t rc = handset::control::recorder::Stop(count, path, problem);
    if (events != nullptr) *events = count;
    handset::SetStartError(error, error_size, problem);
    return rc;
  });
}

extern "C" int handset_recording(uint64_t* events) {
  return handset::Catch<int>(0,
                             [&]() -> int { return handset::control::recorder::Recording(events, nullptr) ? 1 : 0; });
}

extern "C" int handset_in_endpoint_call(void) {
  return handset::Catch<int>(0, [&]() -> int { return handset::control::recorder::InCall() ? 1 : 0; });
}

extern "C" void handset_record_host(const char* host) {
  handset::CatchVoid([&]() { handset::control::recorder::SetHost(host ? host : "application"); });
}
