// Long runs with bounded counts: the keyboard monitor through 100,000
// notice-and-stop cycles, eight threads of registry calls that the driver
// must see one at a time, and objects, factories and locks made and released
// on many threads while DllCanUnloadNow is polled. CI runs these under
// ThreadSanitizer too.
#include <thread>

#include "hivegate_support.h"
#include "quillonlink.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

// Atomic because the sink stays installed while eight threads call the servers at once.
std::atomic<unsigned long long> g_lines{0};
void CountLine(void*, const WCHAR*, size_t) { ++g_lines; }

class LongRunTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base set-up goes first, so the counting sink is the one in force when the test body
    // starts.
    ServerTest::SetUp();
    // Millions of debug lines: counted, not kept.
    ceplat::SetDebugSink(CountLine, nullptr);
  }
};

TEST_F(LongRunTest, TheMonitorThroughAHundredThousandNoticeAndStopCycles) {
  ComPtr<IQuillonLink> link =
      NewObject<IQuillonLink>(ServerLibrary::QuillonLink(), CLSID_QuillonLink, IID_IQuillonLink);
  std::atomic<bool> signal{true};
  auto keypad = AddDevice("KBD1:");
  // The request carries the event as a 32-bit field, and setting that event is the notice the
  // monitor waits for. With signal false the request still succeeds but sets nothing, so only a
  // stop can end the wait.
  keypad->OnRequest([&](const FakeDevice::Request& r) {
    KEY_NOTIFY_INFO info;
    memcpy(&info, r.in, sizeof(info));
    if (signal) EventModify(Field32ToHandle(info.hGetFromKeyEvent), EVENT_SET);
    return TRUE;
  });
  auto utility = AddDevice("ZVU0:");
  utility->OnRequest([](const FakeDevice::Request& r) {
    PutWord(r.out, 0, 1);
    return TRUE;
  });
  // The fakes keep no records in a run this long.
  EventLog::Get().Clear();
  // Taken once the link and both devices exist, so what they hold open cancels out of the later
  // comparisons.
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  constexpr int kCycles = 100000;
  int failures = 0;
  for (int i = 0; i < kCycles; ++i) {
    DWORD dwError = 0, dwSlide = 0;
    // Each comparison adds 0 or 1, so a bad step is counted and the cycle goes on.
    failures += link->StartEvent(&dwError) != S_OK;
    signal = true;
    failures += link->WaitEvent_QWERTY(&dwError, &dwSlide) != S_OK || dwSlide != 1;
    failures += link->EndEvent(&dwError) != S_OK;
    // Must be false before the second wait. Otherwise the driver could set the event again and the
    // wait could report slide 1 where the stop should give 0.
    signal = false;
    failures += link->WaitEvent_QWERTY(&dwError, &dwSlide) != S_OK || dwSlide != 0;
    // True at 0, 1000 and so on up to 99000: a hundred checks, each stopping the run early if
    // handles pile up.
    if (i % 1000 == 0) {
      EventLog::Get().Clear();
      ASSERT_EQ(ceplat::GetVerifierCounts().OpenHandles(), before.OpenHandles()) << "after " << i << " cycles";
    }
  }
  EventLog::Get().Clear();
  EXPECT_EQ(failures, 0);
  ceplat::VerifierCounts after = ceplat::GetVerifierCounts();
  EXPECT_EQ(after.OpenHandles(), before.OpenHandles());
  EXPECT_EQ(after.Violations(), before.Violations());
}

TEST_F(LongRunTest, EightThreadsOfRegistryCallsReachTheDriverOneAtATime) {
  auto registry = AddDevice("\\ZVR0:");
  std::atomic<int> inFlight{0}, maxInFlight{0};
  std::atomic<long> requests{0};
  registry->OnRequest([&](const FakeDevice::Request& r) {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 2 and seen 1, if
    // another thread stores 3 first, seen becomes 3 and the loop ends.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    PutWord(r.out, 1572, 0);
    ++requests;
    --inFlight;
    return TRUE;
  });
  ComPtr<IHivegate> gate = NewObject<IHivegate>(ServerLibrary::Hivegate(), CLSID_Hivegate, IID_IHivegate);
  LONG count = 0;
  gate->Initialize(&count);
  constexpr int kThreads = 8, kCallsPerThread = 12500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // At the same step the threads pass different numbers, 0 to 7 when i is 0, so the calls
        // that compete are not all alike.
        if (!CallRegistryMethod(gate.Get(), t + i)) ++failures;
        if (i % 2000 == 0 && t == 0) EventLog::Get().Clear();
      }
    });
  }
  for (auto& th : threads) JoinWithin(th, "a thread of registry calls", 10 * kWaitLimitMs);
  // Only after all threads are joined, so no call is still running when the gate is shut down.
  gate->Uninitialize(&count);
  EventLog::Get().Clear();
  EXPECT_EQ(failures.load(), 0);
  // 8 times 12,500 is 100,000: every call must reach the driver exactly once.
  EXPECT_EQ(requests.load(), static_cast<long>(kThreads) * kCallsPerThread);
  EXPECT_EQ(maxInFlight.load(), 1);
}

TEST_F(LongRunTest, ObjectsFactoriesAndLocksOnManyThreadsEndUnloadable) {
  for (const ServerLibrary* lib : {&ServerLibrary::QuillonLink(), &ServerLibrary::Hivegate()}) {
    // Compares addresses, so it relies on QuillonLink() returning the same object each time.
    const bool quillon = lib == &ServerLibrary::QuillonLink();
    REFCLSID clsid = quillon ? CLSID_QuillonLink : CLSID_Hivegate;
    REFIID iid = quillon ? IID_IQuillonLink : IID_IHivegate;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread poller([&] {
      while (!done) {
        HRESULT hr = lib->CanUnloadNow();
        // Both answers are right while objects come and go; only some other code is a failure.
        if (hr != S_OK && hr != S_FALSE) ++failures;
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          IClassFactory* pFactory = nullptr;
          if (lib->GetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) != S_OK) {
            ++failures;
            continue;
          }
          // The lock is held until the object exists, so the two counts overlap.
          pFactory->LockServer(TRUE);
          void* pv = nullptr;
          if (pFactory->CreateInstance(nullptr, iid, &pv) != S_OK) ++failures;
          auto* pObject = static_cast<IUnknown*>(pv);
          pObject->AddRef();
          pFactory->LockServer(FALSE);
          // The object is still used after this, so it must outlive its factory.
          pFactory->Release();
          pObject->Release();
          // CreateInstance and AddRef gave one reference each, so the second Release must return
          // 0.
          if (pObject->Release() != 0) ++failures;
        }
      });
    }
    for (auto& th : threads) JoinWithin(th, "a thread making objects", 10 * kWaitLimitMs);
    // Set after the workers are joined, so polling covers their whole run.
    done = true;
    JoinWithin(poller, "the DllCanUnloadNow poller");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lib->CanUnloadNow(), S_OK) << "an object or a lock is still counted";
  }
}

}  // namespace
