// Initialize and Uninitialize: the module's initialisation count and the
// critical section that it gates.
#include <atomic>

#include "hivegate_object.h"

LONG g_cInit = 0;
CRITICAL_SECTION g_csRegistry;

// The count takes plain loads and stores, as the host never runs Initialize
// and Uninitialize at the same time; relaxed atomics keep a registry call that
// reads it meanwhile free of a data race.
static LONG LoadInitCount() { return std::atomic_ref<LONG>(g_cInit).load(std::memory_order_relaxed); }
static void StoreInitCount(LONG cInit) { std::atomic_ref<LONG>(g_cInit).store(cInit, std::memory_order_relaxed); }

HRESULT STDMETHODCALLTYPE CHivegate::Initialize(LONG* pCount) {
  LONG cInit = LoadInitCount();
  // Only a count of exactly 0 initialises: an over-released count comes back
  // to 0 first.
  if (cInit == 0) {
    memset(&g_csRegistry, 0, sizeof(g_csRegistry));
    InitializeCriticalSection(&g_csRegistry);
  }
  StoreInitCount(cInit + 1);
  if (pCount != nullptr) *pCount = cInit + 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CHivegate::Uninitialize(LONG* pCount) {
  LONG cInit = LoadInitCount() - 1;
  StoreInitCount(cInit);
  if (cInit == 0 && g_csRegistry.hCrit != nullptr) {
    DeleteCriticalSection(&g_csRegistry);
    memset(&g_csRegistry, 0, sizeof(g_csRegistry));
  }
  if (pCount != nullptr) *pCount = cInit;
  return S_OK;
}

// The registry gate: the count is tested for 0 and, as our choice for an
// over-released module, for any count below 0, where the section is not
// initialised and must not be touched.
bool RegistryGateOpen() { return LoadInitCount() > 0; }
