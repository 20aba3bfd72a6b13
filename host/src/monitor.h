// The keyboard monitor as a host runs it: WaitEvent_QWERTY in a loop on a
// thread of its own, released by EndEvent from the calling thread. Each wait
// is printed when it returns.
#ifndef HOST_MONITOR_H
#define HOST_MONITOR_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillonlink.h"

namespace host {

class Monitor {
 public:
  explicit Monitor(IQuillonLink* link) : m_link(link) {}
  ~Monitor();

  // Starts the waiting thread; StartEvent must have succeeded.
  void Start();
  // Slides the keyboard and waits until the monitor has reported a wait that
  // ended after it; false when none did within a few seconds.
  bool Slide(bool out, DWORD& dwSlideOut);
  // EndEvent, then waits for the thread to finish.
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
};

}  // namespace host

#endif  // HOST_MONITOR_H
