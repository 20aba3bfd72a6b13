// The handle table, the verifier's counts and the fault-injection hook.
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace ceplat::detail {

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // outlives every static destructor
  return *table;
}

HANDLE HandleTable::Insert(std::shared_ptr<KernelObject> object) {
  for (;;) {
    uint32_t value = m_next.fetch_add(4, std::memory_order_relaxed);
    if (value > kLast || value < kFirst) {
      // Wrapped: start again from the bottom; later values skip live ones.
      uint32_t expected = value + 4;
      m_next.compare_exchange_strong(expected, kFirst + 4);
      m_wrapped = true;
      value = kFirst;
    }
    Shard& shard = ShardOf(value);
    std::lock_guard lock(shard.mutex);
    if (shard.live.count(value) != 0) continue;
    ++shard.open[static_cast<int>(object->kind)];
    shard.live.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  }
}

bool HandleTable::WasIssued(uint32_t value) const {
  if (value % 4 != 0 || value < kFirst || value > kLast) return false;
  return m_wrapped.load() || value < m_next.load();
}

void HandleTable::CountMisuse(uint32_t value, bool closing) {
  if (!WasIssued(value)) {
    ++invalidHandleUses;
  } else if (closing) {
    ++doubleCloses;
  } else {
    ++closedHandleUses;
  }
}

static bool ToValue(HANDLE h, uint32_t& value) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  if (raw > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(raw);
  return true;
}

std::shared_ptr<KernelObject> HandleTable::Lookup(HANDLE h, Kind kind) {
  uint32_t value = 0;
  if (!ToValue(h, value)) {
    ++invalidHandleUses;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  {
    Shard& shard = ShardOf(value);
    std::lock_guard lock(shard.mutex);
    auto it = shard.live.find(value);
    if (it != shard.live.end()) {
      if (it->second->kind == kind) return it->second;
      // A live handle of another kind: a plain invalid use.
      ++invalidHandleUses;
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  CountMisuse(value, false);
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> HandleTable::RemoveQuiet(HANDLE h) {
  uint32_t value = 0;
  if (!ToValue(h, value)) return nullptr;
  Shard& shard = ShardOf(value);
  std::lock_guard lock(shard.mutex);
  auto it = shard.live.find(value);
  if (it == shard.live.end()) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(it->second);
  shard.live.erase(it);
  --shard.open[static_cast<int>(object->kind)];
  return object;
}

std::shared_ptr<KernelObject> HandleTable::Remove(HANDLE h) {
  std::shared_ptr<KernelObject> object = RemoveQuiet(h);
  if (object) return object;
  uint32_t value = 0;
  if (ToValue(h, value)) {
    CountMisuse(value, true);
  } else {
    ++invalidHandleUses;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

void HandleTable::Counts(VerifierCounts& counts) {
  size_t open[3] = {0, 0, 0};
  for (Shard& shard : m_shards) {
    std::lock_guard lock(shard.mutex);
    for (int k = 0; k < 3; ++k) open[k] += shard.open[k];
  }
  counts.openDevices = open[static_cast<int>(Kind::Device)];
  counts.openEvents = open[static_cast<int>(Kind::Event)];
  counts.openCriticalSections = open[static_cast<int>(Kind::CriticalSection)];
  counts.doubleCloses = doubleCloses;
  counts.closedHandleUses = closedHandleUses;
  counts.invalidHandleUses = invalidHandleUses;
  counts.criticalSectionMisuses = criticalSectionMisuses;
}

// Fault injection ----------------------------------------------------------

namespace {

struct FaultRule {
  std::string function;  // "*" matches every injectable function
  DWORD lastError;
  unsigned count;
  unsigned skip;
  bool nullHandle;
};

std::mutex g_faultMutex;
std::vector<FaultRule>* g_faultRules = new std::vector<FaultRule>;
std::atomic<int> g_faultRuleCount{0};
// Counted per thread: a sweep counts the calls of the method it runs, and no
// other thread's calls contend for the counter.
thread_local unsigned long long t_injectableCalls = 0;

}  // namespace

thread_local int t_exemptions = 0;

bool InjectFault(const char* function, bool* pNullHandle) {
  if (t_exemptions > 0) return false;
  ++t_injectableCalls;
  if (g_faultRuleCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(g_faultMutex);
  for (auto it = g_faultRules->begin(); it != g_faultRules->end(); ++it) {
    if (it->function != "*" && it->function != function) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    DWORD error = it->lastError;
    if (pNullHandle != nullptr) *pNullHandle = it->nullHandle;
    if (--it->count == 0) {
      g_faultRules->erase(it);
      g_faultRuleCount.store(static_cast<int>(g_faultRules->size()), std::memory_order_release);
    }
    SetLastError(error);
    return true;
  }
  return false;
}

}  // namespace ceplat::detail

namespace ceplat {

VerifierCounts GetVerifierCounts() {
  VerifierCounts counts;
  detail::Handles().Counts(counts);
  return counts;
}

void FailCall(const char* function, DWORD dwLastError, unsigned count, unsigned skip) {
  if (function == nullptr || count == 0) return;
  std::lock_guard lock(detail::g_faultMutex);
  detail::g_faultRules->push_back({function, dwLastError, count, skip, false});
  detail::g_faultRuleCount.store(static_cast<int>(detail::g_faultRules->size()), std::memory_order_release);
}

void FailOpenWithNull(DWORD dwLastError, unsigned count, unsigned skip) {
  if (count == 0) return;
  std::lock_guard lock(detail::g_faultMutex);
  detail::g_faultRules->push_back({"CreateFileW", dwLastError, count, skip, true});
  detail::g_faultRuleCount.store(static_cast<int>(detail::g_faultRules->size()), std::memory_order_release);
}

void ClearFaults() {
  std::lock_guard lock(detail::g_faultMutex);
  detail::g_faultRules->clear();
  detail::g_faultRuleCount.store(0, std::memory_order_release);
}

FaultExemption::FaultExemption() { ++detail::t_exemptions; }
FaultExemption::~FaultExemption() { --detail::t_exemptions; }

unsigned long long InjectableCallCount() { return detail::t_injectableCalls; }

void ResetCallCount() { detail::t_injectableCalls = 0; }

}  // namespace ceplat
