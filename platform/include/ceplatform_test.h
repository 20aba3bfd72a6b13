// Hooks of libceplatform that only the tests, the fuzzers and the benchmarks
// use: exemption from fault injection and the count of injectable calls, pause
// points that hold a thread at a platform call, the count of blocked waiters,
// and the Sleep hook. A host has no use for them; it includes
// ceplatform_ext.h, which this header brings in. C++20.
#ifndef CEPLATFORM_TEST_H
#define CEPLATFORM_TEST_H

#include <memory>

#include "ceplatform.h"
#include "ceplatform_ext.h"

namespace ceplat {

namespace detail {
struct PauseState;
}

// While one of these lives on a thread, that thread's platform calls neither
// fail by injection nor count: for a test's own drivers, whose calls are not
// the ones under test.
class CEPLATFORM_API FaultExemption {
 public:
  FaultExemption();
  ~FaultExemption();
  FaultExemption(const FaultExemption&) = delete;
  FaultExemption& operator=(const FaultExemption&) = delete;
};
// Number of injectable calls this thread made since its last ResetCallCount.
CEPLATFORM_API unsigned long long InjectableCallCount();
CEPLATFORM_API void ResetCallCount();

// A pause point holds the first thread other than its creator that calls the
// named platform function (CreateFileW, DeviceIoControl, CloseHandle,
// CreateEventW, EventModify, WaitForSingleObject, WaitForMultipleObjects,
// EnterCriticalSection, Sleep) at the entry of that call, before it does
// anything, until Release or the point's end. One thread is held per point,
// once; later calls pass.
class CEPLATFORM_API PausePoint {
 public:
  explicit PausePoint(const char* function);
  ~PausePoint();
  PausePoint(const PausePoint&) = delete;
  PausePoint& operator=(const PausePoint&) = delete;
  bool Reached() const;
  // True once a thread is held here; waits at most dwMilliseconds for one.
  bool WaitReached(DWORD dwMilliseconds);
  void Release();

 private:
  std::shared_ptr<detail::PauseState> m_state;
};
// How many threads are blocked in a wait right now (WaitForSingleObject,
// WaitForMultipleObjects that found nothing signalled): a test that signals
// once its waiter shows here knows the waiter was blocked, not still on its way.
CEPLATFORM_API unsigned BlockedWaits();

// ---- Sleep observation ----------------------------------------------------
// Every Sleep call passes the hook, on the calling thread, with the
// milliseconds asked for, before the thread sleeps: for tests that watch how a
// caller waits. The hook runs with no lock of the platform held. A null
// function removes it.
using SleepHookFn = void (*)(void* pContext, DWORD dwMilliseconds);
CEPLATFORM_API void SetSleepHook(SleepHookFn pfn, void* pContext);
// ---- end of Sleep observation ----------------------------------------------

}  // namespace ceplat

#endif  // CEPLATFORM_TEST_H
