// Test hooks: pause points that hold a thread at the entry of a named platform
// function until the test lets it go, and the time limit on blocking waits.
// Both cost one relaxed load per call while unused.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace ceplat::detail {

struct PauseState {
  std::string function;
  std::thread::id armedBy;
  bool taken = false;     // a thread is held here (only one ever is)
  bool released = false;  // the test let it go
};

namespace {

std::mutex& PauseMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& PauseChanged() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}
std::vector<std::shared_ptr<PauseState>>& PausePoints() {
  static auto* points = new std::vector<std::shared_ptr<PauseState>>;
  return *points;
}

DWORD InitialWaitLimit() {
  const char* text = std::getenv("CEPLATFORM_WAIT_LIMIT_MS");
  return text != nullptr ? static_cast<DWORD>(std::strtoul(text, nullptr, 10)) : 0;
}
std::atomic<DWORD> g_waitLimit{InitialWaitLimit()};

}  // namespace

std::atomic<int> g_armedPoints{0};

void PauseHereSlow(const char* function) {
  std::unique_lock lock(PauseMutex());
  for (const std::shared_ptr<PauseState>& point : PausePoints()) {
    if (point->taken || point->function != function || point->armedBy == std::this_thread::get_id()) continue;
    std::shared_ptr<PauseState> keep = point;
    keep->taken = true;
    PauseChanged().notify_all();
    PauseChanged().wait(lock, [&] { return keep->released; });
    return;
  }
}

DWORD WaitLimit() { return g_waitLimit.load(std::memory_order_relaxed); }

void WaitLimitExceeded(const char* function) {
  std::fprintf(stderr, "ceplatform: %s with no time limit was still blocked after %lu ms; ending the program\n",
               function, static_cast<unsigned long>(WaitLimit()));
  std::fflush(stderr);
  std::_Exit(124);
}

}  // namespace ceplat::detail

namespace ceplat {

using namespace detail;

PausePoint::PausePoint(const char* function) : m_state(std::make_shared<PauseState>()) {
  m_state->function = function;
  m_state->armedBy = std::this_thread::get_id();
  std::lock_guard lock(PauseMutex());
  PausePoints().push_back(m_state);
  g_armedPoints.fetch_add(1);
}

PausePoint::~PausePoint() {
  Release();
  std::lock_guard lock(PauseMutex());
  std::erase(PausePoints(), m_state);
  g_armedPoints.fetch_sub(1);
}

bool PausePoint::Reached() const {
  std::lock_guard lock(PauseMutex());
  return m_state->taken;
}

bool PausePoint::WaitReached(DWORD dwMilliseconds) {
  std::unique_lock lock(PauseMutex());
  return PauseChanged().wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [&] { return m_state->taken; });
}

void PausePoint::Release() {
  std::lock_guard lock(PauseMutex());
  m_state->released = true;
  PauseChanged().notify_all();
}

void LimitInfiniteWaits(DWORD dwMilliseconds) { g_waitLimit.store(dwMilliseconds); }

}  // namespace ceplat
