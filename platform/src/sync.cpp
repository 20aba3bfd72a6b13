// Last error, critical sections, interlocked operations and Sleep.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"

namespace ceplat::detail {
namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

DWORD CurrentThreadId() {
  static std::atomic<DWORD> next{1};
  thread_local DWORD id = next.fetch_add(1);
  return id;
}

struct CritSecObject final : KernelObject {
  CritSecObject() : KernelObject(Kind::CriticalSection) {}
  std::recursive_mutex mutex;
  std::atomic<DWORD> owner{0};
  LONG recursion = 0;  // touched only by the owner
};

CritSecObject* Section(LPCRITICAL_SECTION lpcs, std::shared_ptr<KernelObject>& keep) {
  if (lpcs == nullptr || lpcs->hCrit == nullptr) {
    ++Handles().criticalSectionMisuses;
    return nullptr;
  }
  keep = Handles().Lookup(lpcs->hCrit, Kind::CriticalSection);
  if (!keep) {
    ++Handles().criticalSectionMisuses;
    return nullptr;
  }
  return static_cast<CritSecObject*>(keep.get());
}

}  // namespace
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
  lpcs->hCrit = Handles().Insert(std::make_shared<CritSecObject>());
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpcs) {
  PauseHere("EnterCriticalSection");
  std::shared_ptr<KernelObject> keep;
  CritSecObject* cs = Section(lpcs, keep);
  if (cs == nullptr) return;
  if (!cs->mutex.try_lock()) {
    __atomic_add_fetch(&lpcs->dwContentions, 1, __ATOMIC_RELAXED);
    cs->mutex.lock();
  }
  cs->owner.store(CurrentThreadId(), std::memory_order_relaxed);
  ++cs->recursion;
  lpcs->OwnerThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(CurrentThreadId()));
  lpcs->LockCount = cs->recursion;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpcs) {
  std::shared_ptr<KernelObject> keep;
  CritSecObject* cs = Section(lpcs, keep);
  if (cs == nullptr) return;
  if (cs->owner.load(std::memory_order_relaxed) != CurrentThreadId() || cs->recursion == 0) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  if (--cs->recursion == 0) {
    cs->owner.store(0, std::memory_order_relaxed);
    lpcs->OwnerThread = nullptr;
  }
  lpcs->LockCount = cs->recursion;
  cs->mutex.unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpcs) {
  if (lpcs == nullptr || lpcs->hCrit == nullptr) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  std::shared_ptr<KernelObject> object = Handles().RemoveQuiet(lpcs->hCrit);
  if (!object || object->kind != Kind::CriticalSection) {
    ++Handles().criticalSectionMisuses;
    return;
  }
  auto* cs = static_cast<CritSecObject*>(object.get());
  if (cs->owner.load(std::memory_order_relaxed) != 0) {
    // Deleted while held: keep the object alive, since its owner still
    // holds the mutex.
    ++Handles().criticalSectionMisuses;
    new std::shared_ptr<KernelObject>(std::move(object));
  }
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
  // A replaced hook stays allocated, as a replaced debug sink does: a thread
  // may be calling it still.
  const detail::SleepHook* hook = pfn ? new detail::SleepHook{pfn, pContext} : nullptr;
  static std::mutex retiredMutex;
  static auto* retired = new std::vector<const detail::SleepHook*>;
  const detail::SleepHook* old = detail::g_sleepHook.exchange(hook, std::memory_order_acq_rel);
  if (old != nullptr) {
    std::lock_guard lock(retiredMutex);
    retired->push_back(old);
  }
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
