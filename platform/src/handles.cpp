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
  std::unique_lock lock(m_mutex);
  uint32_t value;
  do {
    value = m_next;
    m_next += 4;
    if (m_next > kLast) {
      m_next = kFirst;
      m_wrapped = true;
    }
  } while (m_live.count(value) != 0);
  ++m_open[static_cast<int>(object->kind)];
  m_live.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

bool HandleTable::WasIssued(uint32_t value) const {
  if (value % 4 != 0 || value < kFirst || value > kLast) return false;
  return m_wrapped || value < m_next;
}

void HandleTable::CountMisuse(uint32_t value, bool closing) {
  bool issued;
  {
    std::shared_lock lock(m_mutex);
    issued = WasIssued(value);
  }
  if (!issued) {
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
  if (ToValue(h, value)) {
    std::shared_lock lock(m_mutex);
    auto it = m_live.find(value);
    if (it != m_live.end() && it->second->kind == kind) return it->second;
    if (it != m_live.end()) {
      // A live handle of another kind: a plain invalid use.
      lock.unlock();
      ++invalidHandleUses;
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  if (ToValue(h, value)) {
    CountMisuse(value, false);
  } else {
    ++invalidHandleUses;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

std::shared_ptr<KernelObject> HandleTable::RemoveQuiet(HANDLE h) {
  uint32_t value = 0;
  if (!ToValue(h, value)) return nullptr;
  std::unique_lock lock(m_mutex);
  auto it = m_live.find(value);
  if (it == m_live.end()) return nullptr;
  std::shared_ptr<KernelObject> object = std::move(it->second);
  m_live.erase(it);
  --m_open[static_cast<int>(object->kind)];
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
  std::shared_lock lock(m_mutex);
  counts.openDevices = m_open[static_cast<int>(Kind::Device)];
  counts.openEvents = m_open[static_cast<int>(Kind::Event)];
  counts.openCriticalSections = m_open[static_cast<int>(Kind::CriticalSection)];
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
std::atomic<unsigned long long> g_injectableCalls{0};

}  // namespace

thread_local int t_exemptions = 0;

bool InjectFault(const char* function, bool* pNullHandle) {
  if (t_exemptions > 0) return false;
  g_injectableCalls.fetch_add(1, std::memory_order_relaxed);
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

unsigned long long InjectableCallCount() { return detail::g_injectableCalls.load(); }

void ResetCallCount() { detail::g_injectableCalls.store(0); }

}  // namespace ceplat
