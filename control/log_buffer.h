// The debug output on its way to the control endpoint's clients.
//
// A tap on the platform's debug output copies each message, on the writer's
// thread, into a bounded lock-free ring: a writer never waits for anything,
// and when the ring is full the message is dropped and counted. A pump thread
// moves the ring's lines into one bounded queue per client; while a client's
// queue is full (it reads too slowly, or not at all) its new lines are
// dropped and counted, and it is told how many after the lines it did get.
// The pump keeps the last lines too, for a client that comes later. A thread
// can also collect the lines it writes itself, for the answer to a call it
// makes.
#ifndef HANDSET_CONTROL_LOG_BUFFER_H
#define HANDSET_CONTROL_LOG_BUFFER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace handset::control {

struct LogLine {
  uint64_t seq = 0;        // 1, 2, ... in the order the pump took them
  int64_t timeMicros = 0;  // since the epoch, when written
  uint32_t thread = 0;     // the writer's thread id
  std::string server;      // "quillonlink", "hivegate", or "other"
  std::string text;        // UTF-8, without a trailing line end
  bool backlog = false;    // written before the client subscribed
};

// A line is cut at this many UTF-16 units; a client's queue holds at most
// this many bytes of text besides its count of lines.
constexpr size_t kMaxLineUnits = 4096;
constexpr size_t kMaxQueueBytes = 4u << 20;

// One client's view of the output.
class LogSubscriber {
 public:
  explicit LogSubscriber(size_t capacity) : m_capacity(capacity) {}
  // Waits up to `timeout` for lines; returns them (possibly none) and the
  // number lost after them since the last call.
  std::vector<LogLine> Take(std::chrono::milliseconds timeout, uint64_t& dropped);
  void Close();
  bool Closed() const;

 private:
  friend class LogHub;
  void Push(const LogLine& line);
  void Drop(uint64_t count);

  const size_t m_capacity;
  size_t m_bytes = 0;  // the texts queued
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<LogLine> m_lines;
  uint64_t m_dropped = 0;
  bool m_closed = false;
};

class LogHub {
 public:
  static LogHub& Instance();

  // Installs the tap (once per process) and starts the pump; lines written
  // while it is stopped are not kept.
  void Start();
  void Stop();
  // Has the pump look at the ring now rather than at its next turn: for a
  // thread that has written lines and left the servers' code (the endpoint
  // after a call), so that a follower waiting for them gets them at once.
  // The servers' own writes never signal.
  void Nudge();

  // A new client; its queue starts with the last lines the pump moved (up
  // to kBacklog, marked as backlog), so that it sees what came before it,
  // then every line after them, none twice and none missing between.
  std::shared_ptr<LogSubscriber> Subscribe(size_t capacity);
  static constexpr size_t kBacklog = 500;
  void Unsubscribe(const std::shared_ptr<LogSubscriber>& subscriber);
  size_t Subscribers() const;

  // Lines that never reached the pump because the ring was full.
  uint64_t RingDrops() const { return m_ringDrops.load(std::memory_order_relaxed); }

  // Collects the lines the calling thread writes until the guard ends.
  class Capture {
   public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    const std::vector<std::string>& Lines() const { return m_lines; }

   private:
    friend class LogHub;
    std::vector<std::string> m_lines;
    Capture* m_previous;
  };

  // The tap, on the writer's thread. Public for the platform's function type.
  void Write(const char16_t* text, size_t length, const void* caller);
  // Which server wrote a line, from the address its call returns to:
  // "quillonlink", "hivegate" or "other".
  static std::string ServerOf(const void* caller);

 private:
  LogHub() = default;
  struct Entry {
    int64_t timeMicros;
    uint32_t thread;
    const void* caller;
    std::u16string text;
  };
  struct Cell {
    std::atomic<size_t> seq;
    Entry entry;
  };
  static constexpr size_t kRingSize = 4096;  // a power of two

  bool Push(Entry&& entry);
  bool Pop(Entry& entry);
  void Pump();

  std::once_flag m_tapOnce;
  std::unique_ptr<Cell[]> m_cells;
  std::atomic<size_t> m_enqueue{0};
  size_t m_dequeue = 0;  // the pump's alone
  std::atomic<uint64_t> m_ringDrops{0};
  std::atomic<bool> m_active{false};

  std::mutex m_runMutex;  // Start and Stop
  std::thread m_pump;
  std::atomic<bool> m_stopping{false};
  // The pump's rest between turns, which Nudge and Stop end early.
  std::mutex m_restMutex;
  std::condition_variable m_rest;
  bool m_nudged = false;
  uint64_t m_seq = 0;

  // Guards the subscribers and the backlog together: a new subscriber
  // takes the backlog and joins in one step between two of the pump's.
  mutable std::mutex m_subscribersMutex;
  std::vector<std::shared_ptr<LogSubscriber>> m_subscribers;
  std::deque<LogLine> m_backlog;
};

}  // namespace handset::control

#endif  // HANDSET_CONTROL_LOG_BUFFER_H
