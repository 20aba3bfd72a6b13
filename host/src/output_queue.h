// Standard output that never holds up the thread writing to it: texts go
// into a queue bounded in bytes, and a thread of its own writes them out.
// When standard output does not keep up (a pipe nobody reads), what does
// not fit is dropped and counted, and a line says so once the output moves
// again. An output that goes away (its reader ends) takes nothing more:
// every text from then on is dropped and counted. For serve, whose lines
// come from the endpoint's workers and the keyboard monitor.
#ifndef HOST_OUTPUT_QUEUE_H
#define HOST_OUTPUT_QUEUE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace host {

class OutputQueue {
 public:
  static constexpr size_t kDefaultBytes = 1u << 20;

  // Starts the writer on file descriptor `fd`.
  static OutputQueue* Start(int fd, size_t maxBytes = kDefaultBytes);

  // Queues `text`, or drops it when the queue holds too much already;
  // never waits for the output.
  void Push(std::string text);

  // Waits at most `limit` for everything queued to be written, then ends
  // the writer. One that is stuck in a write is left to the process's end,
  // with this object, so that a stalled output never holds up an exit.
  // Answers how many texts were dropped because the output had gone
  // (EPIPE: its reader ended), 0 while it was there.
  uint64_t Finish(std::chrono::milliseconds limit);

 private:
  struct State;
  explicit OutputQueue(State* state) : m_state(state) {}
  State* m_state;
};

}  // namespace host

#endif  // HOST_OUTPUT_QUEUE_H
