// Initialize and Uninitialize: the module's initialisation count and the
// critical section that it gates.
#include "hivegate_object.h"

LONG g_cInit = 0;
CRITICAL_SECTION g_csRegistry;

// The count takes plain loads and stores, as the host never runs Initialize
// and Uninitialize at the same time; relaxed atomics keep a registry call that
// reads it meanwhile free of a data race.
static LONG LoadInitCount() { return QH_LOAD_RELAXED(g_cInit); }
static void StoreInitCount(LONG cInit) { QH_STORE_RELAXED(g_cInit, cInit); }

HRESULT STDMETHODCALLTYPE CHivegate::Initialize(LONG* pCount) {
  LONG cInit = LoadInitCount();
  // Only a count of exactly 0 initialises: an over-released count comes back
  // to 0 first.
  if (cInit == 0) {
    memset(&g_csRegistry, 0, sizeof(g_csRegistry));
    InitializeCriticalSection(&g_csRegistry);
  }
  StoreInitCount(cInit + 1);
  if (pCount != NULL) *pCount = cInit + 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CHivegate::Uninitialize(LONG* pCount) {
  LONG cInit = LoadInitCount() - 1;
  StoreInitCount(cInit);
  if (cInit == 0 && CriticalSectionObject(g_csRegistry) != NULL) {
    DeleteCriticalSection(&g_csRegistry);
    memset(&g_csRegistry, 0, sizeof(g_csRegistry));
  }
  if (pCount != NULL) *pCount = cInit;
  return S_OK;
}
