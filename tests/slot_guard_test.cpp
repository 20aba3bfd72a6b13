// The keyboard monitor's slot guard as a waiter sees it: a thread that finds
// the guard taken must end up in Sleep(1), which yields to threads of any
// priority, never in an endless run of Sleep(0), which on the handset yields
// only to threads of its own priority and so can starve a holder of lower
// priority. The holder is kept inside the guard by its own debug line, which
// EndEvent writes while it holds the guard; every Sleep is seen through the
// platform's Sleep hook.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ceplatform_test.h"
#include "quillonlink_support.h"

namespace {

using namespace testsupport;

// Every Sleep of the process while installed, and the holder parked in its
// debug line until released.
class GuardProbe {
 public:
  GuardProbe() {
    ceplat::SetSleepHook(&GuardProbe::OnSleep, this);
    ceplat::SetDebugSink(&GuardProbe::OnLine, this);
  }
  ~GuardProbe() {
    ceplat::SetSleepHook(nullptr, nullptr);
    ceplat::SetDebugSink(nullptr, nullptr);
  }

  // The next thread to write `line` waits in it until Release.
  void ParkOn(const std::string& line) {
    std::lock_guard lock(m_mutex);
    m_parkLine = line;
  }
  bool WaitParked() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [this] { return m_parked; });
  }
  bool WaitSleeps(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kPatience, [&] { return m_sleeps.size() >= count; });
  }
  void Release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_changed.notify_all();
  }
  std::vector<DWORD> Sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
  }

 private:
  // A bound on waiting for the other thread, so that a broken guard fails
  // the test instead of hanging it; never reached when the guard works.
  static constexpr std::chrono::seconds kPatience{120};

  static void OnSleep(void* pContext, DWORD dwMilliseconds) {
    auto* self = static_cast<GuardProbe*>(pContext);
    {
      std::lock_guard lock(self->m_mutex);
      self->m_sleeps.push_back(dwMilliseconds);
    }
    self->m_changed.notify_all();
  }

  static void OnLine(void* pContext, const WCHAR* pszText, size_t cchText) {
    auto* self = static_cast<GuardProbe*>(pContext);
    std::string line = Utf8(WString(pszText, cchText));
    std::unique_lock lock(self->m_mutex);
    if (self->m_parked || line != self->m_parkLine) return;
    self->m_parked = true;
    self->m_changed.notify_all();
    self->m_changed.wait_for(lock, kPatience, [self] { return self->m_released; });
  }

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_parkLine;
  bool m_parked = false;
  bool m_released = false;
  std::vector<DWORD> m_sleeps;
};

class SlotGuardTest : public QuillonLinkTest {
 protected:
  void TearDown() override {
    // No keypad is registered: the wait fails at once and its release step
    // closes the stop event and empties the slot.
    DWORD dwError = 0, dwSlide = 0;
    m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
    QuillonLinkTest::TearDown();
  }

 public:  // the contenders' table names them
  HRESULT Start() {
    DWORD dwError = 0;
    return m_link->StartEvent(&dwError);
  }
  HRESULT End() {
    DWORD dwError = 0;
    return m_link->EndEvent(&dwError);
  }
};

TEST_F(SlotGuardTest, AFreeGuardIsTakenWithoutSleeping) {
  GuardProbe probe;
  EXPECT_EQ(Start(), S_OK);
  EXPECT_EQ(End(), S_OK);
  EXPECT_EQ(Start(), S_OK);
  EXPECT_TRUE(probe.Sleeps().empty());
}

// Each call that contends with an EndEvent holding the guard.
struct Contender {
  const char* name;
  HRESULT (SlotGuardTest::*call)();
};

TEST_F(SlotGuardTest, AWaiterForTheGuardSleepsWithSleepOneUntilTheHolderLeaves) {
  const Contender contenders[] = {{"StartEvent", &SlotGuardTest::Start}, {"EndEvent", &SlotGuardTest::End}};
  for (const Contender& contender : contenders) {
    SCOPED_TRACE(contender.name);
    ASSERT_EQ(Start(), S_OK);
    GuardProbe probe;
    probe.ParkOn("[Quillon]: EventModify()");

    HRESULT hrHolder = E_FAIL, hrWaiter = E_FAIL;
    std::thread holder([&] { hrHolder = End(); });
    ASSERT_TRUE(probe.WaitParked());
    std::thread waiter([&] { hrWaiter = (this->*contender.call)(); });
    // Enough sleeps to be past the first tries, with the holder still inside.
    bool slept = probe.WaitSleeps(8);
    probe.Release();
    holder.join();
    waiter.join();

    EXPECT_TRUE(slept);
    std::vector<DWORD> sleeps = probe.Sleeps();
    EXPECT_GE(sleeps.size(), 8u);
    for (DWORD dwMilliseconds : sleeps) EXPECT_EQ(dwMilliseconds, 1u);
    EXPECT_EQ(hrHolder, S_OK);
    EXPECT_EQ(hrWaiter, S_OK);
  }
}

}  // namespace
