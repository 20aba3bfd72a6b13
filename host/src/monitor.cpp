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
    // A stop requested before this wait began is consumed by it; one
    // requested while a notice was being handled is still pending, so the
    // loop waits once more to consume it rather than leave it in the slot.
    bool stopRequested = m_stopping.load();
    DWORD dwError = 0, dwSlideOut = 0;
    HRESULT hr = PrintCall("[monitor] IQuillonLink::WaitEvent_QWERTY()", [&](std::vector<Output>& out) {
      HRESULT r = m_link->WaitEvent_QWERTY(&dwError, &dwSlideOut);
      out = {{"*pError", Dword(dwError)}, {"*pSlideOut", Dword(dwSlideOut)}};
      return r;
    });
    {
      std::lock_guard lock(m_mutex);
      ++m_reports;
      m_lastSlideOut = dwSlideOut;
    }
    m_reported.notify_all();
    // A stop or a failure ends the monitoring period.
    if (hr != S_OK || stopRequested) break;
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
  m_stopping = true;
  PrintCall("IQuillonLink::EndEvent()", [&](std::vector<Output>& out) {
    DWORD dwError = 0;
    HRESULT hr = m_link->EndEvent(&dwError);
    out = {{"*pError", Dword(dwError)}};
    return hr;
  });
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace host
