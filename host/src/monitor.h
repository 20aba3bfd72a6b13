// The keyboard monitor as a host runs it: WaitEvent_QWERTY in a loop on a
// thread of its own, released by EndEvent from the calling thread. Used by
// watch and demo, which call StartEvent themselves and watch one monitoring
// period, and by serve, whose monitor starts each period itself as a
// long-running application does.
//
// Each wait is reported when it returns; the wait that a stop ends is
// reported by Stop, after the EndEvent that released it, so a session's end
// always reads in the order it happened. No step has a deadline: a waiting
// monitor sees every slide, and one whose wait fails ends (or, restarting,
// tries again).
#ifndef HOST_MONITOR_H
#define HOST_MONITOR_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "server_calls.h"

namespace host {

class Report;

class Monitor {
 public:
  enum class Periods {
    // The caller has called StartEvent; the monitor ends with the first stop
    // or failed wait.
    One,
    // The monitor calls StartEvent itself, and again after each stop or
    // failed wait, until Stop. A period that fails at once (StartEvent or
    // its first wait: a keypad taken away) is tried again a second later.
    Restarting,
  };

  // `link` is a QuillonLink object; calls are reported to `report`.
  Monitor(IUnknown* link, Report& report, Periods periods);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the waiting thread.
  void Start();
  // Slides the keyboard and waits until the monitor has reported a wait that
  // ended after it; false when the monitor ended instead.
  bool Slide(bool out, DWORD& dwSlideOut);
  // EndEvent, then waits for the thread to finish and reports the wait that
  // the stop ended.
  void Stop();
  bool Running() const { return m_running.load(); }

 private:
  void Loop();
  // One wait, reported (or kept for Stop); true when it was the stop's.
  bool Wait(HRESULT& hr);
  void Pause();

  IUnknown* m_link;
  Report& m_report;
  const Periods m_periods;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_running{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  unsigned m_reports = 0;
  unsigned m_registrationsAtReport = 0;
  bool m_paused = false;
  DWORD m_lastSlideOut = 0;
  // The wait that returned after the stop was asked for, handed to Stop.
  std::optional<server_calls::CallResult> m_last;
};

}  // namespace host

#endif  // HOST_MONITOR_H
