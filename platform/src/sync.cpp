// Last error, critical sections, interlocked operations and Sleep.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"

namespace ceplat::detail {
namespace {

thread_local DWORD t_lastError CEPLAT_FAST_TLS = ERROR_SUCCESS;
thread_local DWORD t_threadId CEPLAT_FAST_TLS = 0;

DWORD CurrentThreadId() {
  DWORD id = t_threadId;
  if (id == 0) {
    static std::atomic<DWORD> next{1};
    id = t_threadId = next.fetch_add(1);
  }
  return id;
}

// A lock that spins briefly before it sleeps, as the platform's critical
// sections do: a section is held for a few requests, so a waiter that spins
// usually gets it without a system call. Under contention the lock goes to
// whichever thread asks first, not in turn, and a release wakes a sleeper
// only when no other thread is already spinning for it or on its way back
// from sleep, so that a busy section is not handed round by system calls.
//
// m_state: bit 0 held, bit 1 a waiter is awake (spinning or just woken),
// the rest the number of sleepers. m_wakeups counts the wakeups granted
// and not yet taken, as a semaphore.
// The lock has a cache line of its own, which spinning waiters read and
// only Lock and Unlock write.
class alignas(64) SpinThenSleepLock {
 public:
  bool TryLock() {
    unsigned expected = 0;
    return m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Returns true when the lock was contended.
  bool Lock() {
    if (TryLock()) return false;
    bool awake = false;
    int spins = 0;
    int backoff = 1;
    unsigned old = m_state.load(std::memory_order_relaxed);
    for (;;) {
      if ((old & kHeld) != 0 && spins < kSpins) {
        // While this thread spins, a release need wake nobody.
        if (!awake && (old & kAwake) == 0 && (old >> kSleeperShift) != 0 &&
            m_state.compare_exchange_weak(old, old | kAwake, std::memory_order_relaxed))
          awake = true;
        // Each look at the line takes it from the holder, who must then
        // fetch it back to release: look less often the longer it is held.
        for (int i = 0; i < backoff; ++i) Pause();
        if (backoff < kMaxBackoff) backoff *= 2;
        ++spins;
        old = m_state.load(std::memory_order_relaxed);
        continue;
      }
      unsigned desired = old | kHeld;
      if ((old & kHeld) != 0) desired += kOneSleeper;
      if (awake) desired &= ~kAwake;
      if (m_state.compare_exchange_weak(old, desired, std::memory_order_acquire, std::memory_order_relaxed)) {
        if ((old & kHeld) == 0) return true;
        TakeWakeup();
        awake = true;
        spins = 0;
        backoff = 1;
        old = m_state.load(std::memory_order_relaxed);
      }
    }
  }
  void Unlock() {
    unsigned now = m_state.fetch_sub(kHeld, std::memory_order_release) - kHeld;
    if (now == 0) return;
    // Sleepers: wake one, unless the lock is taken again or a waiter is awake.
    for (unsigned old = now;;) {
      if ((old >> kSleeperShift) == 0 || (old & (kHeld | kAwake)) != 0) return;
      if (m_state.compare_exchange_weak(old, (old - kOneSleeper) | kAwake, std::memory_order_relaxed)) {
        m_wakeups.fetch_add(1, std::memory_order_release);
        m_wakeups.notify_one();
        return;
      }
    }
  }

 private:
  static constexpr unsigned kHeld = 1;
  static constexpr unsigned kAwake = 2;
  static constexpr unsigned kSleeperShift = 2;
  static constexpr unsigned kOneSleeper = 1u << kSleeperShift;
  static constexpr int kSpins = 32;
  static constexpr int kMaxBackoff = 64;

  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
  }
  void TakeWakeup() {
    for (;;) {
      int available = m_wakeups.load(std::memory_order_relaxed);
      while (available > 0)
        if (m_wakeups.compare_exchange_weak(available, available - 1, std::memory_order_acquire,
                                            std::memory_order_relaxed))
          return;
      m_wakeups.wait(0, std::memory_order_relaxed);
    }
  }

  std::atomic<unsigned> m_state{0};
  std::atomic<int> m_wakeups{0};
};

struct CritSecObject final : KernelObject {
  CritSecObject() : KernelObject(Kind::CriticalSection) {}
  SpinThenSleepLock lock;
  // The owner's own line, apart from the lock's.
  alignas(64) std::atomic<DWORD> owner{0};
  LONG recursion = 0;  // touched only by the owner
};

// Critical sections are pooled and never freed, so that a lookup needs no
// reference: a section deleted under a racing caller is still memory of a
// section.
std::mutex g_poolMutex;
std::vector<CritSecObject*>* g_pool = new std::vector<CritSecObject*>;

CritSecObject* TakeCritSec() {
  {
    std::lock_guard lock(g_poolMutex);
    if (!g_pool->empty()) {
      CritSecObject* cs = g_pool->back();
      g_pool->pop_back();
      return cs;
    }
  }
  return new CritSecObject;
}

CritSecObject* Section(LPCRITICAL_SECTION lpcs) {
  if (lpcs == nullptr || lpcs->hCrit == nullptr) {
    ++Handles().criticalSectionMisuses;
    return nullptr;
  }
  KernelObject* object = Handles().PeekCritSec(lpcs->hCrit);
  if (object == nullptr) {
    ++Handles().criticalSectionMisuses;
    return nullptr;
  }
  return static_cast<CritSecObject*>(object);
}

}  // namespace

void ReturnCriticalSection(KernelObject* object) {
  auto* cs = static_cast<CritSecObject*>(object);
  if (cs->owner.load(std::memory_order_relaxed) != 0) {
    // Deleted while held: the owner still holds its lock, so the object
    // never goes back to the pool.
    ++Handles().criticalSectionMisuses;
    return;
  }
  cs->recursion = 0;
  std::lock_guard lock(g_poolMutex);
  g_pool->push_back(cs);
}

}  // namespace ceplat::detail

using namespace ceplat::detail;

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpcs) {
  if (lpcs == nullptr) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  if (lpcs->hCrit != nullptr) {
    // Initialising a live section again would lose it.
    ++Handles().criticalSectionMisuses;
  }
  lpcs->LockCount = 0;
  lpcs->OwnerThread = nullptr;
  lpcs->needtrap = 0;
  lpcs->dwContentions = 0;
  CritSecObject* cs = TakeCritSec();
  lpcs->hCrit = Handles().InsertCritSec(cs);
  if (lpcs->hCrit == nullptr) ReturnCriticalSection(cs);
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpcs) {
  PauseHere("EnterCriticalSection");
  CritSecObject* cs = Section(lpcs);
  if (cs == nullptr) return;
  DWORD self = CurrentThreadId();
  if (cs->owner.load(std::memory_order_relaxed) != self) {
    if (cs->lock.Lock()) __atomic_add_fetch(&lpcs->dwContentions, 1, __ATOMIC_RELAXED);
    cs->owner.store(self, std::memory_order_relaxed);
  }
  ++cs->recursion;
  lpcs->OwnerThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(self));
  lpcs->LockCount = cs->recursion;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpcs) {
  CritSecObject* cs = Section(lpcs);
  if (cs == nullptr) return;
  if (cs->owner.load(std::memory_order_relaxed) != CurrentThreadId() || cs->recursion == 0) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  LONG recursion = --cs->recursion;
  lpcs->LockCount = recursion;
  if (recursion == 0) {
    cs->owner.store(0, std::memory_order_relaxed);
    lpcs->OwnerThread = nullptr;
    cs->lock.Unlock();
  }
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpcs) {
  if (lpcs == nullptr || lpcs->hCrit == nullptr) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  HandleTable::Closed closed;
  if (!Handles().Close(lpcs->hCrit, closed, false) || closed.kind != Kind::CriticalSection) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  ReturnCriticalSection(closed.raw);
  lpcs->hCrit = nullptr;
  lpcs->OwnerThread = nullptr;
  lpcs->LockCount = 0;
}

extern "C" LONG WINAPI InterlockedIncrement(LONG volatile* lpAddend) {
  return __atomic_add_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG WINAPI InterlockedDecrement(LONG volatile* lpAddend) {
  return __atomic_sub_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

extern "C" LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}

// ---- Sleep observation ----------------------------------------------------
namespace ceplat::detail {
namespace {

struct SleepHook {
  SleepHookFn fn;
  void* context;
};
std::atomic<const SleepHook*> g_sleepHook{nullptr};

}  // namespace
}  // namespace ceplat::detail

namespace ceplat {

void SetSleepHook(SleepHookFn pfn, void* pContext) {
  detail::PublishKeepingTheOld(detail::g_sleepHook, pfn ? new detail::SleepHook{pfn, pContext} : nullptr);
}

}  // namespace ceplat
// ---- end of Sleep observation ----------------------------------------------

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
  PauseHere("Sleep");
  if (const SleepHook* hook = g_sleepHook.load(std::memory_order_acquire)) hook->fn(hook->context, dwMilliseconds);
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
  }
}
