// The host's keyboard monitor; see monitor.h.
#include "monitor.h"

#include <chrono>

#include "handset.h"
#include "report.h"
#include "session.h"

namespace host {

namespace {

const server_calls::MethodInfo& WaitMethod() {
  static const server_calls::MethodInfo& method =
      *server_calls::FindMethod(server_calls::Server::QuillonLink, "WaitEvent_QWERTY");
  return method;
}

}  // namespace

Monitor::~Monitor() {
  if (m_thread.joinable()) Stop();
}

void Monitor::Start() {
  m_running = true;
  m_thread = std::thread([this] { Loop(); });
}

void Monitor::Loop() {
  for (;;) {
    server_calls::CallResult result = Run(server_calls::Server::QuillonLink, m_link, WaitMethod(), {});
    HRESULT hr = result.hr;
    const server_calls::OutValue* slide = result.Out("*pSlideOut");
    DWORD dwSlideOut = slide != nullptr && slide->written ? slide->dw : server_calls::kPresetDword;
    bool stopping = m_stopping.load();
    // The wait a stop ended is reported by Stop, after the EndEvent.
    if (!stopping) Report::Call(result, "monitor");
    {
      std::lock_guard lock(m_mutex);
      ++m_reports;
      m_registrationsAtReport = handset_key_registrations();
      m_lastSlideOut = dwSlideOut;
      if (stopping) m_last = std::move(result);
    }
    m_reported.notify_all();
    // A stop or a failure ends the monitoring period.
    if (hr != S_OK || stopping) break;
  }
  m_running = false;
  m_reported.notify_all();
}

bool Monitor::Slide(bool out, DWORD& dwSlideOut) {
  // The first wait must have registered its key event, or the slide has no
  // one to tell; later slides are kept by the keypad until the next wait.
  while (handset_key_registrations() == 0 && m_running.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_lock lock(m_mutex);
  unsigned before = m_reports;
  handset_slide_keyboard(out ? 1 : 0);
  m_reported.wait(lock, [&] { return m_reports > before || !m_running.load(); });
  dwSlideOut = m_lastSlideOut;
  return m_reports > before;
}

void Monitor::Stop() {
  // The stop is asked for once the monitor waits again (its key event is
  // registered), so the wait that sees it is the one that consumes it: a
  // stop asked for while a notice is being handled would stay pending.
  unsigned registered;
  {
    std::lock_guard lock(m_mutex);
    registered = m_registrationsAtReport;
  }
  while (m_running.load() && handset_key_registrations() <= registered)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_stopping = true;
  Call(server_calls::Server::QuillonLink, m_link, "EndEvent");
  if (m_thread.joinable()) m_thread.join();
  std::optional<server_calls::CallResult> last;
  {
    std::lock_guard lock(m_mutex);
    last.swap(m_last);
  }
  if (last) Report::Call(*last, "monitor");
}

}  // namespace host
