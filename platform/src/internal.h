// Internals shared by the sources of libceplatform: kernel objects, the
// handle table that issues and checks handles, the device records it points
// at, and the fault hook.
#ifndef CEPLATFORM_INTERNAL_H
#define CEPLATFORM_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <vector>

#include "ceplatform.h"
#include "ceplatform_ext.h"
#include "ceplatform_test.h"

// Thread-local variables reached on every call. In a shared library the
// default model goes through a resolver call on each access; the
// initial-exec model is a plain offset from the thread pointer. The library
// needs a few bytes of the static TLS block, which the loader keeps spare
// for libraries opened later, as the language hosts open it.
#if defined(__GNUC__) && !defined(_WIN32)
#define CEPLAT_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define CEPLAT_FAST_TLS
#endif

namespace ceplat::detail {

// Publishes `fresh` in `slot` and keeps what it replaces allocated for the
// life of the process: another thread may still be calling through it or
// reading it. For what is replaced seldom: the debug sink, the sleep hook,
// the device list.
template <class T>
void PublishKeepingTheOld(std::atomic<const T*>& slot, const T* fresh) {
  static std::mutex retiredMutex;
  static auto* retired = new std::vector<const T*>;
  // The room to keep the old one is made before `fresh` is published: a
  // caller that runs out of memory has changed nothing, and one that
  // publishes has nothing left to fail.
  std::lock_guard lock(retiredMutex);
  if (retired->size() == retired->capacity()) retired->reserve(retired->size() * 2 + 1);
  const T* old = slot.exchange(fresh, std::memory_order_acq_rel);
  if (old != nullptr) retired->push_back(old);
}

enum class Kind : unsigned { Device = 0, Event = 1, CriticalSection = 2 };

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
};

// A registered stream driver. Records are never freed, so a handle or an
// open in flight can always read one; the driver itself is released once the
// name is gone and no handle refers to the record any more.
struct DeviceRecord {
  WString name;
  std::shared_ptr<StreamDriver> driver;
  StreamDriver* raw = nullptr;  // driver.get(), read on every request
  std::atomic<bool> retired{false};
  std::atomic<bool> released{false};
};

// Releases a retired record's driver when no handle refers to it.
void ReleaseIfUnused(DeviceRecord* record);

// Gives a critical section's object back to the pool once its handle is gone.
void ReturnCriticalSection(KernelObject* object);

// Handles are multiples of 4 from 0x1000 upwards, never 0, never
// INVALID_HANDLE_VALUE and always below 2^31, so that they fit the 32-bit
// handle field of the keypad driver's record.
//
// The table is a fixed array of slots. A handle's value names its slot and
// the slot's generation: (value - 0x1000) / 4 is slot + generation * slots.
// Each reuse of a slot issues the next generation, so a value comes back only
// when its slot's generation wraps, after thousands of reuses of that slot,
// and a use after close is told apart from a live use. A slot's word holds
// the value last issued there, the object's kind and the slot's state, so
// that one atomic load tells a live handle from a closed one and from a value
// never issued.
//
// Each thread takes slots in blocks of its own and reuses them round the
// block, so the slots of one thread's handles stay in its own few cache lines
// and opening takes no lock; a block goes back to a shared pool when its
// thread moves on or ends. Lookups of devices and critical sections take no
// reference: their records and objects are never freed while a handle can
// name them (critical sections are pooled, device records kept). Event
// lookups take a share of the slot for as long as they copy its owner, and a
// close waits for those.
class HandleTable {
 public:
  constexpr HandleTable() = default;
  enum State : unsigned { kFree = 0, kLive = 1, kBusy = 2, kClosed = 3 };

  // Events: the table owns a reference until the handle is closed.
  HANDLE InsertEvent(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> LookupEvent(HANDLE h);
  // Critical sections: pooled objects, looked up without a reference.
  HANDLE InsertCritSec(KernelObject* object);
  KernelObject* PeekCritSec(HANDLE h);
  // Devices. An open reserves its slot before entering the driver, so that a
  // deregistration in between sees it; Publish makes it usable.
  HANDLE ReserveDevice(DeviceRecord* record);
  void PublishDevice(HANDLE h, ULONG_PTR context);
  void CancelDevice(HANDLE h);
  bool LookupDevice(HANDLE h, DeviceRecord*& record, ULONG_PTR& context);
  bool LookupDeviceFailed(HANDLE h);  // counts the misuse, sets the last error

  // Closes any handle: the caller gets what it must release. False (and a
  // counted misuse) when the handle is not live.
  struct Closed {
    Kind kind;
    std::shared_ptr<KernelObject> object;  // events
    KernelObject* raw = nullptr;           // critical sections
    DeviceRecord* record = nullptr;        // devices
    ULONG_PTR context = 0;
    HANDLE handle = nullptr;
  };
  bool Close(HANDLE h, Closed& closed, bool countMisuse = true);
  // A device's slot stays busy through the driver's Close; this frees it.
  void FinishClose(const Closed& closed);
  // The close of a live device handle: busy, then closed after the driver's
  // Close. False, touching nothing, for anything else.
  bool BeginCloseDevice(HANDLE h, DeviceRecord*& record, ULONG_PTR& context);
  void EndCloseDevice(HANDLE h);

  // True when some live device slot names the record; the caller has seen
  // the record retired. Slots that are busy (an open or a close in the middle
  // of its driver call) are waited for; slots never handed out are not read.
  bool RecordInUse(const DeviceRecord* record);

  void Counts(VerifierCounts& counts);
  std::atomic<size_t> doubleCloses{0};
  std::atomic<size_t> closedHandleUses{0};
  std::atomic<size_t> invalidHandleUses{0};
  std::atomic<size_t> criticalSectionMisuses{0};

  // Slot word layout.
  static uint64_t Word(uint32_t value, Kind kind, State state) {
    return (static_cast<uint64_t>(value) << 32) | (static_cast<uint64_t>(kind) << 30) |
           (static_cast<uint64_t>(state) << 28);
  }
  static uint32_t ValueOf(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
  static Kind KindOf(uint64_t w) { return static_cast<Kind>((w >> 30) & 3); }
  static State StateOf(uint64_t w) { return static_cast<State>((w >> 28) & 3); }
  static uint32_t ReadersOf(uint64_t w) { return static_cast<uint32_t>(w & 0x0FFFFFFF); }

  // The block of slots this thread issues from.
  struct SlotBlock {
    uint32_t base = 0;
    uint32_t cursor = 0;
    bool held = false;
  };
  // Gives the thread's block back to the pool (at thread exit).
  void ReturnBlock(SlotBlock& block);

 private:
  static constexpr uint32_t kFirst = 0x1000;
  static constexpr uint32_t kLast = 0x7FFFFFFC;
  static constexpr uint32_t kSlots = uint32_t{1} << 16;
  static constexpr uint32_t kBlock = 16;  // slots a thread takes at once
  static constexpr uint32_t kGenerations = ((kLast - kFirst) / 4 + 1) / kSlots;

  struct Slot {
    std::atomic<uint64_t> word{0};
    std::atomic<void*> pointer{nullptr};  // DeviceRecord*, KernelObject* or std::shared_ptr<KernelObject>*
    std::atomic<ULONG_PTR> context{0};
    std::atomic<bool> wrapped{false};  // its generations came round once
  };
  static_assert(sizeof(Slot) <= 32, "two slots or more to a cache line");

  static size_t IndexOf(uint32_t value) { return ((value - kFirst) >> 2) & (kSlots - 1); }
  static uint32_t GenerationOf(uint32_t value) { return ((value - kFirst) >> 2) / kSlots; }
  static uint32_t ValueFor(uint32_t index, uint32_t generation) { return kFirst + 4 * (index + kSlots * generation); }
  static bool ToValue(HANDLE h, uint32_t& value);
  // Moves the thread to another block, a fresh one first when asked; false
  // when there is no other block.
  bool NextBlock(SlotBlock& block, bool preferFresh);
  // Claims a slot for a new handle in the given state; 0 when the table is
  // full.
  uint32_t Claim(Kind kind, State state, void* pointer, ULONG_PTR context, std::memory_order order);
  // Counts a misuse of a value that is not live (of that kind).
  void CountMisuse(uint32_t value, uint64_t word, bool closing);

  Slot m_slots[kSlots];
  std::atomic<uint32_t> m_nextBlock{0};  // blocks never handed out start here
};

extern thread_local HandleTable::SlotBlock t_block CEPLAT_FAST_TLS;
// True once the process may pair a light fence on the open path with a heavy
// one (a barrier on every thread of the process) on the rare deregistration.
extern std::atomic<bool> g_asymmetricFence;
// Waits a moment for another thread's short step on a slot.
void Pause(unsigned& spins);

inline HANDLE ToHandle(uint32_t value) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)); }

inline bool HandleTable::ToValue(HANDLE h, uint32_t& value) {
  uintptr_t raw = reinterpret_cast<uintptr_t>(h);
  if (raw > 0xFFFFFFFFu) return false;
  value = static_cast<uint32_t>(raw);
  return value % 4 == 0 && value >= kFirst && value <= kLast;
}

inline uint32_t HandleTable::Claim(Kind kind, State state, void* pointer, ULONG_PTR context, std::memory_order order) {
  SlotBlock& block = t_block;
  if (!block.held && !NextBlock(block, false)) return 0;
  for (uint32_t blocksTried = 1;; ++blocksTried) {
    // Round the block; a slot still live is passed over.
    for (uint32_t tried = 0; tried < kBlock; ++tried) {
      uint32_t index = block.base + (block.cursor++ % kBlock);
      Slot& slot = m_slots[index];
      uint64_t old = slot.word.load(std::memory_order_acquire);
      State s = StateOf(old);
      if (s == kLive || s == kBusy) continue;
      uint32_t generation = s == kFree ? 0 : GenerationOf(ValueOf(old)) + 1;
      if (generation == kGenerations) {
        generation = 0;
        slot.wrapped.store(true, std::memory_order_relaxed);
      }
      uint32_t value = ValueFor(index, generation);
      slot.pointer.store(pointer, std::memory_order_relaxed);
      slot.context.store(context, std::memory_order_relaxed);
      // Only this thread issues from the block, so a store claims the slot;
      // the word is compared-and-swapped elsewhere only while it names a
      // live or busy value.
      slot.word.store(Word(value, kind, state), order);
      return value;
    }
    // Every slot of the block is live: another block, a fresh one once a
    // block given back was full too; none when all have been tried.
    if (blocksTried > kSlots / kBlock || !NextBlock(block, blocksTried >= 2)) return 0;
  }
}

inline HANDLE HandleTable::ReserveDevice(DeviceRecord* record) {
  // The opener looks at the record's retired flag next, and a deregistration
  // sets that flag and then looks at the slots, so one of the two must see
  // the other: a full fence here, or a compiler fence when deregistration
  // makes every thread of the process pass a full one.
  uint32_t value;
  if (g_asymmetricFence.load(std::memory_order_relaxed)) {
    value = Claim(Kind::Device, kBusy, record, 0, std::memory_order_release);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    value = Claim(Kind::Device, kBusy, record, 0, std::memory_order_seq_cst);
  }
  return value == 0 ? nullptr : ToHandle(value);
}

inline void HandleTable::PublishDevice(HANDLE h, ULONG_PTR context) {
  uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  Slot& slot = m_slots[IndexOf(value)];
  slot.context.store(context, std::memory_order_relaxed);
  slot.word.store(Word(value, Kind::Device, kLive), std::memory_order_release);
}

inline void HandleTable::CancelDevice(HANDLE h) {
  uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  m_slots[IndexOf(value)].word.store(Word(value, Kind::Device, kClosed), std::memory_order_release);
}

inline bool HandleTable::LookupDevice(HANDLE h, DeviceRecord*& record, ULONG_PTR& context) {
  uint32_t value = 0;
  if (ToValue(h, value)) {
    Slot& slot = m_slots[IndexOf(value)];
    uint64_t w = slot.word.load(std::memory_order_acquire);
    if (w == Word(value, Kind::Device, kLive)) {
      // Acquire loads, so that the second look at the word comes after them
      // and tells whether the fields still belong to the value.
      record = static_cast<DeviceRecord*>(slot.pointer.load(std::memory_order_acquire));
      context = slot.context.load(std::memory_order_acquire);
      if (slot.word.load(std::memory_order_relaxed) == w) return true;
    }
  }
  return LookupDeviceFailed(h);
}

inline bool HandleTable::BeginCloseDevice(HANDLE h, DeviceRecord*& record, ULONG_PTR& context) {
  uint32_t value = 0;
  if (!ToValue(h, value)) return false;
  Slot& slot = m_slots[IndexOf(value)];
  uint64_t live = Word(value, Kind::Device, kLive);
  // Sequentially consistent: the closer looks at the record's retired flag
  // next (see RecordInUse).
  if (!slot.word.compare_exchange_strong(live, Word(value, Kind::Device, kBusy), std::memory_order_seq_cst))
    return false;
  record = static_cast<DeviceRecord*>(slot.pointer.load(std::memory_order_relaxed));
  context = slot.context.load(std::memory_order_relaxed);
  return true;
}

inline void HandleTable::EndCloseDevice(HANDLE h) {
  uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  m_slots[IndexOf(value)].word.store(Word(value, Kind::Device, kClosed), std::memory_order_release);
}

inline void HandleTable::FinishClose(const Closed& closed) {
  uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(closed.handle));
  m_slots[IndexOf(value)].word.store(Word(value, closed.kind, kClosed), std::memory_order_release);
}

// Constant-initialised, so that it is ready before any module's static
// constructor calls into the platform, and never destroyed.
extern HandleTable g_handleTable;
inline HandleTable& Handles() { return g_handleTable; }

// The fast test of the fault hook: false while nothing is armed, no thread
// is exempt and nobody counts calls.
extern std::atomic<int> g_faultWatch;
bool InjectFaultSlow(const char* function, bool* pNullHandle);

// True when an injected fault says this call fails; the last error is set.
// *pNullHandle, when given, tells an open to fail with null.
inline bool InjectFault(const char* function, bool* pNullHandle = nullptr) {
  if (g_faultWatch.load(std::memory_order_acquire) == 0) return false;
  return InjectFaultSlow(function, pNullHandle);
}

// Test hooks (test_hooks.cpp): holds the calling thread while a pause point
// is armed for this function; the limit on waits with no time limit (0: none)
// and what happens when a wait exceeds it.
extern std::atomic<int> g_armedPoints;
void PauseHereSlow(const char* function);
inline void PauseHere(const char* function) {
  if (g_armedPoints.load(std::memory_order_relaxed) != 0) PauseHereSlow(function);
}
DWORD WaitLimit();
[[noreturn]] void WaitLimitExceeded(const char* function);

// The formatter behind NKDbgPrintfW, StringCchPrintfW and FormatW, for any
// output with `void Put(WCHAR)` and `void PutRun(const WCHAR*, size_t)`.
template <class Output>
void FormatV(Output& out, const WCHAR* pszFormat, va_list args);

}  // namespace ceplat::detail

#endif  // CEPLATFORM_INTERNAL_H
