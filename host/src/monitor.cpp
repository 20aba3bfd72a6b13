// The host's keyboard monitor; see monitor.h.
#include "monitor.h"

#include <chrono>

#include "handset.h"
#include "session.h"

namespace host {

Monitor::~Monitor() {
  if (m_thread.joinable()) Stop();
}

void Monitor::Start() {
  m_running = true;
  m_thread = std::thread([this] { Loop(); });
}

void Monitor::Loop() {
  for (;;) {
    server_calls::CallResult result = Call(server_calls::Server::QuillonLink, m_link, "WaitEvent_QWERTY", {}, "monitor");
    HRESULT hr = result.hr;
    const server_calls::OutValue* slide = result.Out("*pSlideOut");
    DWORD dwSlideOut = slide != nullptr && slide->written ? slide->dw : server_calls::kPresetDword;
    {
      std::lock_guard lock(m_mutex);
      ++m_reports;
      m_registrationsAtReport = handset_key_registrations();
      m_lastSlideOut = dwSlideOut;
    }
    m_reported.notify_all();
    // A stop or a failure ends the monitoring period.
    if (hr != S_OK || m_stopping.load()) break;
  }
  m_running = false;
  m_reported.notify_all();
}

bool Monitor::Slide(bool out, DWORD& dwSlideOut) {
  // The first wait must have registered its key event, or the slide has no
  // one to tell; later slides are kept by the keypad until the next wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handset_key_registrations() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_lock lock(m_mutex);
  unsigned before = m_reports;
  handset_slide_keyboard(out ? 1 : 0);
  bool seen = m_reported.wait_until(lock, deadline + std::chrono::seconds(5),
                                    [&] { return m_reports > before || !m_running.load(); }) &&
              m_reports > before;
  dwSlideOut = m_lastSlideOut;
  return seen;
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (m_running.load() && handset_key_registrations() <= registered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_stopping = true;
  Call(server_calls::Server::QuillonLink, m_link, "EndEvent");
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace host
