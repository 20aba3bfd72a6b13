// The bounded output queue; see output_queue.h.
#include "output_queue.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ceplatform_fd.h"

namespace host {

struct OutputQueue::State {
  int fd;
  size_t maxBytes;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> texts;
  size_t bytes = 0;
  uint64_t dropped = 0;        // in all: what Finish answers once the output has gone
  uint64_t droppedUnsaid = 0;  // since the last line that said so
  bool writing = false;        // the writer holds a text out of the queue
  bool ending = false;
  bool gone = false;  // the output took nothing more
  std::thread writer;

  // Writes all of `text`; false when the output is gone.
  bool WriteAll(const std::string& text) const { return ceplat::WriteFully(fd, text.data(), text.size()); }

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ending || !texts.empty() || droppedUnsaid != 0; });
      if (texts.empty() && droppedUnsaid == 0) return;  // ending, and all is out
      std::string text;
      if (droppedUnsaid != 0 && texts.empty()) {
        text = "handset: " + std::to_string(droppedUnsaid) +
               " lines of output were dropped: standard output did not keep up\n";
        droppedUnsaid = 0;
      } else {
        text = std::move(texts.front());
        texts.pop_front();
        bytes -= text.size();
      }
      writing = true;
      lock.unlock();
      bool written = WriteAll(text);
      lock.lock();
      writing = false;
      changed.notify_all();
      if (!written) {
        // Nobody reads any more: what comes is dropped as it comes.
        gone = true;
        dropped += 1 + texts.size();
        texts.clear();
        bytes = 0;
        maxBytes = 0;
        droppedUnsaid = 0;
      }
    }
  }
};

OutputQueue* OutputQueue::Start(int fd, size_t maxBytes) {
  State* state = new State;
  state->fd = fd;
  state->maxBytes = maxBytes;
  state->writer = std::thread([state] { state->Run(); });
  return new OutputQueue(state);
}

void OutputQueue::Push(std::string text) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->ending || m_state->bytes + text.size() > m_state->maxBytes) {
    ++m_state->dropped;
    if (m_state->maxBytes != 0) ++m_state->droppedUnsaid;
    return;
  }
  m_state->bytes += text.size();
  m_state->texts.push_back(std::move(text));
  m_state->changed.notify_all();
}

uint64_t OutputQueue::Finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_state->mutex);
  bool out = m_state->changed.wait_for(
      lock, limit, [&] { return m_state->texts.empty() && m_state->droppedUnsaid == 0 && !m_state->writing; });
  m_state->ending = true;
  m_state->changed.notify_all();
  uint64_t lost = m_state->gone ? m_state->dropped : 0;
  lock.unlock();
  if (out) {
    m_state->writer.join();
    delete m_state;
    delete this;
    return lost;
  }
  // Stuck in a write: the thread and its state stay until the process ends,
  // reachable from here.
  static std::atomic<OutputQueue*> abandoned{nullptr};
  abandoned.store(this);
  m_state->writer.detach();
  return lost;
}

}  // namespace host
