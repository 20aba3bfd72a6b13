// Internals shared by the sources of libceplatform: kernel objects, the
// handle table that issues and checks handles, and the fault hook.
#ifndef CEPLATFORM_INTERNAL_H
#define CEPLATFORM_INTERNAL_H

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ceplatform.h"
#include "ceplatform_ext.h"

namespace ceplat::detail {

enum class Kind { Device, Event, CriticalSection };

struct KernelObject {
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
};

// Handles are multiples of 4 from 0x1000 upwards, never 0, never
// INVALID_HANDLE_VALUE and always below 2^31, so that they fit the 32-bit
// handle field of the keypad driver's record. A value is not issued again
// until the counter wraps, so a use after close is told apart from a live use.
// The table is split into shards by handle value, each with its own lock, so
// that threads working on their own handles do not contend.
class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object);
  // The object behind a live handle of the given kind, or null with
  // ERROR_INVALID_HANDLE set and the misuse counted.
  std::shared_ptr<KernelObject> Lookup(HANDLE h, Kind kind);
  // Takes the handle out of the table; null (and a counted misuse) when it is
  // not live.
  std::shared_ptr<KernelObject> Remove(HANDLE h);
  // Removes a handle of a known kind without counting misuse when absent.
  std::shared_ptr<KernelObject> RemoveQuiet(HANDLE h);

  void Counts(VerifierCounts& counts);
  std::atomic<size_t> doubleCloses{0};
  std::atomic<size_t> closedHandleUses{0};
  std::atomic<size_t> invalidHandleUses{0};
  std::atomic<size_t> criticalSectionMisuses{0};

 private:
  static constexpr uint32_t kFirst = 0x1000;
  static constexpr uint32_t kLast = 0x7FFFFFF0;
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<uint32_t, std::shared_ptr<KernelObject>> live;
    size_t open[3] = {0, 0, 0};
  };
  Shard& ShardOf(uint32_t value) { return m_shards[(value >> 2) % kShards]; }
  void CountMisuse(uint32_t value, bool closing);
  bool WasIssued(uint32_t value) const;

  Shard m_shards[kShards];
  std::atomic<uint32_t> m_next{kFirst};
  std::atomic<bool> m_wrapped{false};
};

HandleTable& Handles();

// True when an injected fault says this call fails; the last error is set.
// *pNullHandle, when given, tells an open to fail with null.
bool InjectFault(const char* function, bool* pNullHandle = nullptr);

// Test hooks (test_hooks.cpp): holds the calling thread while a pause point
// is armed for this function; the limit on waits with no time limit (0: none)
// and what happens when a wait exceeds it.
void PauseHere(const char* function);
DWORD WaitLimit();
[[noreturn]] void WaitLimitExceeded(const char* function);

// The formatter behind NKDbgPrintfW, StringCchPrintfW and FormatW.
class FormatOutput {
 public:
  virtual void Put(WCHAR ch) = 0;

 protected:
  ~FormatOutput() = default;
};
void FormatV(FormatOutput& out, const WCHAR* pszFormat, va_list args);

}  // namespace ceplat::detail

#endif  // CEPLATFORM_INTERNAL_H
