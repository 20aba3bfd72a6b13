// The handle table, the verifier's counts and the fault-injection hook.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace ceplat::detail {

constinit HandleTable g_handleTable;

thread_local HandleTable::SlotBlock t_block CEPLAT_FAST_TLS;
std::atomic<bool> g_asymmetricFence{false};

void Pause(unsigned& spins) {
  if (++spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

namespace {

std::mutex g_blockMutex;
std::vector<uint32_t>* g_freeBlocks = new std::vector<uint32_t>;

// Returns the thread's block to the pool when the thread ends.
struct BlockReturner {
  ~BlockReturner() { Handles().ReturnBlock(t_block); }
};
thread_local BlockReturner t_blockReturner;

}  // namespace

bool HandleTable::NextBlock(SlotBlock& block, bool preferFresh) {
  static_cast<void>(&t_blockReturner);  // made on the thread's first block
  std::lock_guard lock(g_blockMutex);
  // A block given back, the one given back longest ago (its live handles
  // are the likeliest to have been closed since), so that the slots in use
  // stay few and the verifier's count of open handles looks at those only;
  // a fresh block when none is free, or when the caller found free ones full.
  // A slot's next handle has the next generation, so a value is still not
  // issued again at once. The thread's own block is given back after the
  // choice, so that it is never taken straight back.
  bool wasHeld = block.held;
  uint32_t given = block.base;
  uint32_t fresh = m_nextBlock.load(std::memory_order_relaxed);
  bool haveFree = !g_freeBlocks->empty();
  if (haveFree && !(preferFresh && fresh < kSlots)) {
    block.base = g_freeBlocks->back();
    g_freeBlocks->pop_back();
  } else if (fresh < kSlots) {
    block.base = fresh;
    m_nextBlock.store(fresh + kBlock, std::memory_order_release);
  } else {
    return false;  // the thread keeps the block it has
  }
  if (wasHeld) g_freeBlocks->insert(g_freeBlocks->begin(), given);
  block.cursor = 0;
  block.held = true;
  return true;
}

void HandleTable::ReturnBlock(SlotBlock& block) {
  if (!block.held) return;
  std::lock_guard lock(g_blockMutex);
  g_freeBlocks->insert(g_freeBlocks->begin(), block.base);
  block.held = false;
}

void HandleTable::CountMisuse(uint32_t value, uint64_t word, bool closing) {
  bool issued;
  if (ValueOf(word) == value) {
    issued = StateOf(word) != kFree;
  } else {
    // A slot's generations only grow until they wrap.
    issued = m_slots[IndexOf(value)].wrapped.load(std::memory_order_relaxed) ||
             (StateOf(word) != kFree && GenerationOf(value) < GenerationOf(ValueOf(word)));
  }
  if (!issued) {
    ++invalidHandleUses;
  } else if (ValueOf(word) == value && StateOf(word) == kLive) {
    ++invalidHandleUses;  // a live handle of another kind
  } else if (closing) {
    ++doubleCloses;
  } else {
    ++closedHandleUses;
  }
}

bool HandleTable::LookupDeviceFailed(HANDLE h) {
  uint32_t value = 0;
  if (!ToValue(h, value)) {
    ++invalidHandleUses;
  } else {
    CountMisuse(value, m_slots[IndexOf(value)].word.load(std::memory_order_acquire), false);
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

HANDLE HandleTable::InsertEvent(std::shared_ptr<KernelObject> object) {
  auto* owner = new std::shared_ptr<KernelObject>(std::move(object));
  uint32_t value = Claim(Kind::Event, kLive, owner, 0, std::memory_order_release);
  if (value == 0) {
    delete owner;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return ToHandle(value);
}

std::shared_ptr<KernelObject> HandleTable::LookupEvent(HANDLE h) {
  uint32_t value = 0;
  if (!ToValue(h, value)) {
    ++invalidHandleUses;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Slot& slot = m_slots[IndexOf(value)];
  uint64_t w = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (ValueOf(w) != value || StateOf(w) != kLive || KindOf(w) != Kind::Event) {
      CountMisuse(value, w, false);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (slot.word.compare_exchange_weak(w, w + 1, std::memory_order_acquire)) break;
  }
  std::shared_ptr<KernelObject> object = *static_cast<std::shared_ptr<KernelObject>*>(slot.pointer.load());
  slot.word.fetch_sub(1, std::memory_order_release);
  return object;
}

HANDLE HandleTable::InsertCritSec(KernelObject* object) {
  uint32_t value = Claim(Kind::CriticalSection, kLive, object, 0, std::memory_order_release);
  return value == 0 ? nullptr : ToHandle(value);
}

KernelObject* HandleTable::PeekCritSec(HANDLE h) {
  uint32_t value = 0;
  if (!ToValue(h, value)) return nullptr;
  Slot& slot = m_slots[IndexOf(value)];
  uint64_t w = slot.word.load(std::memory_order_acquire);
  if (ValueOf(w) != value || StateOf(w) != kLive || KindOf(w) != Kind::CriticalSection) return nullptr;
  // Pooled objects are never freed, so the pointer is safe to read; the
  // second look, after the acquire load, tells whether it still belongs to
  // this value.
  auto* object = static_cast<KernelObject*>(slot.pointer.load(std::memory_order_acquire));
  if (slot.word.load(std::memory_order_relaxed) != w) return nullptr;
  return object;
}

bool HandleTable::Close(HANDLE h, Closed& closed, bool countMisuse) {
  uint32_t value = 0;
  if (!ToValue(h, value)) {
    if (countMisuse) ++invalidHandleUses;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  Slot& slot = m_slots[IndexOf(value)];
  uint64_t w = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (ValueOf(w) != value || StateOf(w) != kLive) {
      if (countMisuse) CountMisuse(value, w, true);
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Live to busy, keeping the readers' shares: no new reader comes in.
    uint64_t busy = (w & ~(uint64_t{3} << 28)) | (uint64_t{kBusy} << 28);
    // Sequentially consistent: a device's closer looks at its record's
    // retired flag next (see RecordInUse).
    if (slot.word.compare_exchange_weak(w, busy, std::memory_order_seq_cst)) {
      w = busy;
      break;
    }
  }
  closed.kind = KindOf(w);
  closed.handle = h;
  void* pointer = slot.pointer.load(std::memory_order_relaxed);
  switch (closed.kind) {
    case Kind::Event: {
      unsigned spins = 0;
      while (ReadersOf(slot.word.load(std::memory_order_acquire)) != 0) Pause(spins);
      auto* owner = static_cast<std::shared_ptr<KernelObject>*>(pointer);
      closed.object = std::move(*owner);
      delete owner;
      FinishClose(closed);
      break;
    }
    case Kind::CriticalSection:
      closed.raw = static_cast<KernelObject*>(pointer);
      FinishClose(closed);
      break;
    case Kind::Device:
      // Busy until the driver's Close has returned: a deregistration must
      // not release the driver under it.
      closed.record = static_cast<DeviceRecord*>(pointer);
      closed.context = slot.context.load(std::memory_order_relaxed);
      break;
  }
  return true;
}

bool HandleTable::RecordInUse(const DeviceRecord* record) {
  // Only slots of blocks ever handed out can name the record, so the scan
  // stops at the first block never handed out. That bound is read under the
  // block mutex, which a thread holds whenever it takes a block, fresh or
  // given back, and the caller saw the record retired before it came here.
  // So a block was taken either before the bound is read, and lies below it,
  // or after: then the retirement happens before every open from that block,
  // which sees it and cancels without ever making the slot live.
  uint32_t used;
  {
    std::lock_guard lock(g_blockMutex);
    used = std::min(m_nextBlock.load(std::memory_order_relaxed), kSlots);
  }
  for (uint32_t i = 0; i < used; ++i) {
    Slot& slot = m_slots[i];
    uint64_t w = slot.word.load(std::memory_order_seq_cst);
    unsigned spins = 0;
    while (StateOf(w) == kBusy && KindOf(w) == Kind::Device) {
      // An open that has not yet seen the record retired, or a close still
      // in the driver: it ends in a moment, live or closed.
      Pause(spins);
      w = slot.word.load(std::memory_order_seq_cst);
    }
    if (StateOf(w) == kLive && KindOf(w) == Kind::Device && slot.pointer.load(std::memory_order_relaxed) == record)
      return true;
  }
  return false;
}

void HandleTable::Counts(VerifierCounts& counts) {
  size_t open[3] = {0, 0, 0};
  // Slots past the blocks handed out were never used.
  uint32_t used = m_nextBlock.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used && i < kSlots; ++i) {
    uint64_t w = m_slots[i].word.load(std::memory_order_acquire);
    State s = StateOf(w);
    if (s == kLive || s == kBusy) ++open[static_cast<unsigned>(KindOf(w))];
  }
  counts.openDevices = open[static_cast<unsigned>(Kind::Device)];
  counts.openEvents = open[static_cast<unsigned>(Kind::Event)];
  counts.openCriticalSections = open[static_cast<unsigned>(Kind::CriticalSection)];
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
// Counted per thread: a sweep counts the calls of the method it runs, and no
// other thread's calls contend for the counter.
thread_local unsigned long long t_injectableCalls CEPLAT_FAST_TLS = 0;
thread_local int t_exemptions CEPLAT_FAST_TLS = 0;
std::atomic<bool> g_counting{false};

}  // namespace

// Armed rules, live exemptions, and one for counting once anybody asked for
// counts: while it is 0 the hook costs one load.
std::atomic<int> g_faultWatch{0};

bool InjectFaultSlow(const char* function, bool* pNullHandle) {
  if (t_exemptions > 0) return false;
  ++t_injectableCalls;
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
      g_faultWatch.fetch_sub(1, std::memory_order_release);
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
  detail::g_faultWatch.fetch_add(1, std::memory_order_release);
}

void FailOpenWithNull(DWORD dwLastError, unsigned count, unsigned skip) {
  if (count == 0) return;
  std::lock_guard lock(detail::g_faultMutex);
  detail::g_faultRules->push_back({"CreateFileW", dwLastError, count, skip, true});
  detail::g_faultWatch.fetch_add(1, std::memory_order_release);
}

void ClearFaults() {
  std::lock_guard lock(detail::g_faultMutex);
  detail::g_faultWatch.fetch_sub(static_cast<int>(detail::g_faultRules->size()), std::memory_order_release);
  detail::g_faultRules->clear();
}

FaultExemption::FaultExemption() {
  ++detail::t_exemptions;
  detail::g_faultWatch.fetch_add(1, std::memory_order_release);
}
FaultExemption::~FaultExemption() {
  --detail::t_exemptions;
  detail::g_faultWatch.fetch_sub(1, std::memory_order_release);
}

unsigned long long InjectableCallCount() { return detail::t_injectableCalls; }

void ResetCallCount() {
  // Calls are counted from the first time anybody asks for counts.
  if (!detail::g_counting.exchange(true)) detail::g_faultWatch.fetch_add(1, std::memory_order_release);
  detail::t_injectableCalls = 0;
}

}  // namespace ceplat
