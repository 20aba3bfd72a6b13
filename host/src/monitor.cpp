// The host's keyboard monitor; see monitor.h.
#include "monitor.h"

#include <chrono>

#include "debug_lines.h"
#include "handset.h"
#include "host_call.h"
#include "report.h"

namespace host {

namespace {

using server_calls::Server;

const server_calls::MethodInfo& WaitMethod() {
  static const server_calls::MethodInfo& method = *server_calls::FindMethod(Server::QuillonLink, "WaitEvent_QWERTY");
  return method;
}

}  // namespace

Monitor::Monitor(IUnknown* link, Report& report, Periods periods)
    : m_link(link), m_report(report), m_periods(periods) {}

Monitor::~Monitor() {
  if (m_thread.joinable()) Stop();
}

void Monitor::Start() {
  m_running = true;
  m_thread = std::thread([this] { Loop(); });
}

void Monitor::Loop() {
  DebugLines::Label("monitor");
  const bool restarting = m_periods == Periods::Restarting;
  for (;;) {
    // A restarting monitor looks for the stop before each of its calls: a
    // StartEvent made after the stop's EndEvent would begin a period that
    // nothing ends.
    HRESULT hr = S_OK;
    if (restarting) {
      if (m_stopping.load()) break;
      hr = Call(m_report, Server::QuillonLink, m_link, "StartEvent", {}, "monitor").hr;
    }
    unsigned waits = 0;
    bool stopped = false;
    while (hr == S_OK && !(restarting && m_stopping.load())) {
      ++waits;
      if ((stopped = Wait(hr))) break;
    }
    if (stopped || !restarting) break;
    if (hr != S_OK && waits <= 1) Pause();
  }
  {
    std::lock_guard lock(m_mutex);
    m_running = false;
  }
  m_changed.notify_all();
}

bool Monitor::Wait(HRESULT& hr) {
  server_calls::CallResult result = Run(Server::QuillonLink, m_link, WaitMethod(), {});
  hr = result.hr;
  const server_calls::OutValue* slide = result.Out("*pSlideOut");
  DWORD dwSlideOut = slide != nullptr && slide->written ? slide->dw : server_calls::kPresetDword;
  bool stopping = m_stopping.load();
  // The wait a stop ended is reported by Stop, after the EndEvent.
  if (!stopping) m_report.Call(result, "monitor");
  {
    std::lock_guard lock(m_mutex);
    ++m_reports;
    m_registrationsAtReport = handset_key_registrations();
    m_lastSlideOut = dwSlideOut;
    if (stopping) m_last = std::move(result);
  }
  m_changed.notify_all();
  return stopping;
}

void Monitor::Pause() {
  std::unique_lock lock(m_mutex);
  m_paused = true;
  m_changed.wait_for(lock, std::chrono::seconds(1), [&] { return m_stopping.load(); });
  m_paused = false;
}

bool Monitor::Slide(bool out, DWORD& dwSlideOut) {
  // The first wait must have registered its key event, or the slide has no
  // one to tell; later slides are kept by the keypad until the next wait.
  while (handset_key_registrations() == 0 && m_running.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_lock lock(m_mutex);
  unsigned before = m_reports;
  handset_slide_keyboard(out ? 1 : 0);
  m_changed.wait(lock, [&] { return m_reports > before || !m_running.load(); });
  dwSlideOut = m_lastSlideOut;
  return m_reports > before;
}

void Monitor::Stop() {
  // The stop is asked for once the monitor waits again (its key event is
  // registered), so the wait that sees it is the one that consumes it: a
  // stop asked for while a notice is being handled would stay pending. A
  // monitor that has ended, or pauses before trying again, has no wait for
  // it to end.
  for (;;) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_running.load() || m_paused || handset_key_registrations() > m_registrationsAtReport) {
        m_stopping = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m_changed.notify_all();
  Call(m_report, Server::QuillonLink, m_link, "EndEvent");
  if (m_thread.joinable()) m_thread.join();
  std::optional<server_calls::CallResult> last;
  {
    std::lock_guard lock(m_mutex);
    last.swap(m_last);
  }
  if (last) m_report.Call(*last, "monitor");
}

}  // namespace host
