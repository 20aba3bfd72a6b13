// The keyboard monitor as a host runs it: WaitEvent_QWERTY in a loop on a
// thread of its own, released by EndEvent from the calling thread. Each wait
// is printed when it returns; the wait that a stop ends is printed by Stop,
// after the EndEvent that released it, so a session's end always reads in
// the order it happened.
#ifndef HOST_MONITOR_H
#define HOST_MONITOR_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "quillonlink.h"
#include "server_calls.h"

namespace host {

class Monitor {
 public:
  explicit Monitor(IQuillonLink* link) : m_link(link) {}
  ~Monitor();

  // Starts the waiting thread; StartEvent must have succeeded.
  void Start();
  // Slides the keyboard and waits until the monitor has reported a wait that
  // ended after it; false when the monitor ended instead. There is no time
  // limit: a waiting monitor sees every slide, and one whose wait fails ends.
  bool Slide(bool out, DWORD& dwSlideOut);
  // EndEvent, then waits for the thread to finish and reports the wait that
  // the stop ended.
  void Stop();
  bool Running() const { return m_running.load(); }

 private:
  void Loop();

  IQuillonLink* m_link;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_running{false};
  std::mutex m_mutex;
  std::condition_variable m_reported;
  unsigned m_reports = 0;
  unsigned m_registrationsAtReport = 0;
  DWORD m_lastSlideOut = 0;
  // The wait that returned after the stop was asked for, handed to Stop.
  std::optional<server_calls::CallResult> m_last;
};

}  // namespace host

#endif  // HOST_MONITOR_H
