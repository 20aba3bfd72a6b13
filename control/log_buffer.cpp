// The debug output's way to the control endpoint; see log_buffer.h.
#include "log_buffer.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "ceplatform_ext.h"

namespace handset::control {

namespace {

thread_local LogHub::Capture* t_capture = nullptr;

uint32_t ThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

void Tap(void* context, const WCHAR* text, size_t length, const void* caller) {
  static_cast<LogHub*>(context)->Write(text, length, caller);
}

std::u16string_view Trimmed(const char16_t* text, size_t length) {
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  return {text, length};
}

}  // namespace

// ---- a client's queue --------------------------------------------------------

void LogSubscriber::Push(const LogLine& line) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    if (m_lines.size() >= m_capacity || m_bytes + line.text.size() > kMaxQueueBytes) {
      ++m_dropped;
      return;
    }
    m_bytes += line.text.size();
    m_lines.push_back(line);
  }
  m_ready.notify_one();
}

void LogSubscriber::Drop(uint64_t count) {
  std::lock_guard lock(m_mutex);
  m_dropped += count;
}

std::vector<LogLine> LogSubscriber::Take(std::chrono::milliseconds timeout, uint64_t& dropped) {
  std::unique_lock lock(m_mutex);
  m_ready.wait_for(lock, timeout, [&] { return !m_lines.empty() || m_dropped != 0 || m_closed; });
  std::vector<LogLine> out(std::make_move_iterator(m_lines.begin()), std::make_move_iterator(m_lines.end()));
  m_lines.clear();
  m_bytes = 0;
  dropped = m_dropped;
  m_dropped = 0;
  return out;
}

void LogSubscriber::Close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_all();
}

bool LogSubscriber::Closed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

// ---- the hub -------------------------------------------------------------------

LogHub& LogHub::Instance() {
  // Never destroyed: the tap may be entered by any thread until the process
  // ends.
  static LogHub* hub = new LogHub;
  return *hub;
}

LogHub::Capture::Capture() : m_previous(t_capture) { t_capture = this; }
LogHub::Capture::~Capture() { t_capture = m_previous; }

void LogHub::Write(const char16_t* text, size_t length, const void* caller) {
  std::u16string_view line = Trimmed(text, length);
  if (t_capture != nullptr) t_capture->m_lines.push_back(ceplat::ToUtf8(line));
  if (!m_active.load(std::memory_order_acquire)) return;
  // A line past the stated length is cut there (and marked): the ring's
  // cells and the clients' queues hold no more than that a line.
  std::u16string kept(line.substr(0, kMaxLineUnits));
  if (line.size() > kMaxLineUnits) kept += u" [cut]";
  auto now = std::chrono::system_clock::now().time_since_epoch();
  Entry entry{std::chrono::duration_cast<std::chrono::microseconds>(now).count(), ThreadId(), caller, std::move(kept)};
  if (!Push(std::move(entry))) m_ringDrops.fetch_add(1, std::memory_order_relaxed);
}

// A bounded queue of many writers and one reader: each cell's sequence says
// whose turn it is. A writer claims a position and fills its cell, or finds
// the ring full and gives up; it never waits.
bool LogHub::Push(Entry&& entry) {
  size_t pos = m_enqueue.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &m_cells[pos & (kRingSize - 1)];
    size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (m_enqueue.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = m_enqueue.load(std::memory_order_relaxed);
    }
  }
  cell->entry = std::move(entry);
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

bool LogHub::Pop(Entry& entry) {
  Cell& cell = m_cells[m_dequeue & (kRingSize - 1)];
  if (cell.seq.load(std::memory_order_acquire) != m_dequeue + 1) return false;
  entry = std::move(cell.entry);
  // The move may leave the reader's old buffer in the cell; it is freed, so
  // that no cell keeps the storage of the longest line it ever held.
  std::u16string().swap(cell.entry.text);
  cell.seq.store(m_dequeue + kRingSize, std::memory_order_release);
  ++m_dequeue;
  return true;
}

std::string LogHub::ServerOf(const void* caller) {
  Dl_info info;
  if (caller == nullptr || ::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return "other";
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  if (slash != std::string::npos) file.erase(0, slash + 1);
  std::string lower;
  for (char c : file) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower.find("quillonlink") != std::string::npos) return "quillonlink";
  if (lower.find("hivegate") != std::string::npos) return "hivegate";
  return "other";
}

void LogHub::Pump() {
  uint64_t ringDropsSeen = 0;
  Entry entry;
  for (;;) {
    bool stopping = m_stopping.load(std::memory_order_acquire);
    bool any = false;
    {
      // Held for the whole step, so that a client subscribing meanwhile
      // gets these lines either in its backlog or in its queue, once.
      std::lock_guard lock(m_subscribersMutex);
      uint64_t ringDrops = m_ringDrops.load(std::memory_order_relaxed);
      if (ringDrops != ringDropsSeen) {
        for (auto& s : m_subscribers) s->Drop(ringDrops - ringDropsSeen);
        ringDropsSeen = ringDrops;
      }
      while (Pop(entry)) {
        any = true;
        LogLine line{++m_seq, entry.timeMicros, entry.thread, ServerOf(entry.caller), ceplat::ToUtf8(entry.text)};
        for (auto& s : m_subscribers) s->Push(line);
        m_backlog.push_back(std::move(line));
        if (m_backlog.size() > kBacklog) m_backlog.pop_front();
      }
    }
    if (stopping) break;
    // Writers never signal: the pump looks again shortly, or at a nudge.
    if (!any) {
      std::unique_lock rest(m_restMutex);
      m_rest.wait_for(rest, std::chrono::milliseconds(10),
                      [this] { return m_nudged || m_stopping.load(std::memory_order_acquire); });
      m_nudged = false;
    }
  }
}

void LogHub::Nudge() {
  {
    std::lock_guard rest(m_restMutex);
    m_nudged = true;
  }
  m_rest.notify_one();
}

void LogHub::Start() {
  std::lock_guard lock(m_runMutex);
  std::call_once(m_tapOnce, [this] {
    m_cells.reset(new Cell[kRingSize]);
    for (size_t i = 0; i < kRingSize; ++i) m_cells[i].seq.store(i, std::memory_order_relaxed);
    ceplat::AddDebugTap(Tap, this);
  });
  if (m_pump.joinable()) return;
  m_stopping = false;
  m_active.store(true, std::memory_order_release);
  m_pump = std::thread([this] { Pump(); });
}

void LogHub::Stop() {
  std::lock_guard lock(m_runMutex);
  if (!m_pump.joinable()) return;
  m_active.store(false, std::memory_order_release);
  {
    std::lock_guard rest(m_restMutex);
    m_stopping = true;
  }
  m_rest.notify_one();
  m_pump.join();
  std::lock_guard subscribersLock(m_subscribersMutex);
  for (auto& s : m_subscribers) s->Close();
  m_subscribers.clear();
}

std::shared_ptr<LogSubscriber> LogHub::Subscribe(size_t capacity) {
  auto subscriber = std::make_shared<LogSubscriber>(capacity);
  std::lock_guard lock(m_subscribersMutex);
  for (const LogLine& line : m_backlog) {
    LogLine earlier = line;
    earlier.backlog = true;
    subscriber->Push(earlier);
  }
  m_subscribers.push_back(subscriber);
  return subscriber;
}

void LogHub::Unsubscribe(const std::shared_ptr<LogSubscriber>& subscriber) {
  subscriber->Close();
  std::lock_guard lock(m_subscribersMutex);
  m_subscribers.erase(std::remove(m_subscribers.begin(), m_subscribers.end(), subscriber), m_subscribers.end());
}

size_t LogHub::Subscribers() const {
  std::lock_guard lock(m_subscribersMutex);
  return m_subscribers.size();
}

}  // namespace handset::control
