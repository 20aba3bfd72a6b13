// The device manager: stream drivers registered by exact name, reached through
// CreateFileW, DeviceIoControl and CloseHandle. No lock is held while a
// driver runs, and a request takes none at all: the names are an immutable
// list replaced whole on each registration change, and a handle's slot names
// its device record directly.
#include <cstring>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "internal.h"

namespace ceplat::detail {
namespace {

// The names are kept in the list itself, short ones inline, so that a
// lookup reads the list and nothing it points to.
struct DeviceEntry {
  static constexpr size_t kInline = 15;
  WCHAR name[kInline + 1] = {};  // the whole name when it fits
  bool fits = false;
  DeviceRecord* record = nullptr;
};
struct DeviceList {
  std::vector<DeviceEntry> entries;
};

std::mutex g_devicesMutex;
std::atomic<const DeviceList*> g_devices{new DeviceList};
// Lists and records that were replaced stay allocated: an open on another
// thread may still be reading them. Registration changes are few.

// Device names are a few units long: a loop beats a call to memcmp.
bool SameName(const WCHAR* a, LPCWSTR name) {
  while (*a != 0 && *a == *name) {
    ++a;
    ++name;
  }
  return *a == 0 && *name == 0;
}

DeviceRecord* FindRecord(LPCWSTR name) {
  const DeviceList* list = g_devices.load(std::memory_order_acquire);
  for (const DeviceEntry& entry : list->entries)
    if (SameName(entry.fits ? entry.name : entry.record->name.c_str(), name)) return entry.record;
  return nullptr;
}

DeviceEntry EntryFor(DeviceRecord* record) {
  DeviceEntry entry;
  entry.record = record;
  entry.fits = record->name.size() <= DeviceEntry::kInline;
  if (entry.fits) record->name.copy(entry.name, record->name.size());
  return entry;
}

// Publishes a new list; the caller holds g_devicesMutex.
void Replace(DeviceList* list) { PublishKeepingTheOld<DeviceList>(g_devices, list); }

// Where the kernel can make every thread of the process pass a full memory
// barrier, deregistration does that, and opens need only a compiler fence.
void EnableAsymmetricFence() {
#if defined(__linux__) && defined(__NR_membarrier)
  static bool tried = false;
  if (tried) return;
  tried = true;
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
    g_asymmetricFence.store(true, std::memory_order_seq_cst);
#endif
}

void HeavyFence() {
#if defined(__linux__) && defined(__NR_membarrier)
  if (g_asymmetricFence.load(std::memory_order_relaxed)) {
    syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    return;
  }
#endif
  // A sequentially consistent read-modify-write is a full fence.
  static std::atomic<int> fence{0};
  fence.fetch_add(0, std::memory_order_seq_cst);
}

}  // namespace

void ReleaseIfUnused(DeviceRecord* record) {
  if (!record->retired.load(std::memory_order_seq_cst)) return;
  if (Handles().RecordInUse(record)) return;
  if (record->released.exchange(true)) return;
  // No handle names the record and no open can take it any more.
  std::shared_ptr<StreamDriver> driver = std::move(record->driver);
}

}  // namespace ceplat::detail

namespace ceplat {

bool RegisterStreamDriver(WStringView name, std::shared_ptr<StreamDriver> driver) {
  if (name.empty() || !driver) return false;
  std::lock_guard lock(detail::g_devicesMutex);
  detail::EnableAsymmetricFence();
  const detail::DeviceList* current = detail::g_devices.load(std::memory_order_relaxed);
  for (const detail::DeviceEntry& entry : current->entries)
    if (entry.record->name == name) return false;
  // Everything is allocated before the list is published: a registration
  // that runs out of memory leaves the devices as they were.
  auto record = std::make_unique<detail::DeviceRecord>();
  record->name = WString(name);
  record->raw = driver.get();
  record->driver = std::move(driver);
  auto list = std::make_unique<detail::DeviceList>(*current);
  list->entries.push_back(detail::EntryFor(record.get()));
  detail::Replace(list.release());
  record.release();
  return true;
}

bool DeregisterStreamDriver(WStringView name) {
  detail::DeviceRecord* removed = nullptr;
  {
    std::lock_guard lock(detail::g_devicesMutex);
    const detail::DeviceList* current = detail::g_devices.load(std::memory_order_relaxed);
    auto list = std::make_unique<detail::DeviceList>();
    for (const detail::DeviceEntry& entry : current->entries) {
      if (entry.record->name == name) removed = entry.record;
      else list->entries.push_back(entry);
    }
    if (removed == nullptr) return false;
    detail::Replace(list.release());
    removed->retired.store(true, std::memory_order_seq_cst);
    detail::HeavyFence();
  }
  // Released now, or by the close of the last handle that names it.
  detail::ReleaseIfUnused(removed);
  return true;
}

}  // namespace ceplat

using namespace ceplat::detail;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE) {
  PauseHere("CreateFileW");
  bool nullHandle = false;
  if (InjectFault("CreateFileW", &nullHandle)) return nullHandle ? nullptr : INVALID_HANDLE_VALUE;
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DeviceRecord* record = FindRecord(lpFileName);
  if (record == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = Handles().ReserveDevice(record);
  if (h == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (record->retired.load(std::memory_order_seq_cst)) {
    // Deregistered since the lookup. A deregistration that saw the slot
    // reserved waits for it, and releases the driver itself.
    Handles().CancelDevice(h);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ULONG_PTR context = record->raw->Open(dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  if (context == 0) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
    Handles().CancelDevice(h);
    return INVALID_HANDLE_VALUE;
  }
  Handles().PublishDevice(h, context);
  return h;
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED) {
  PauseHere("DeviceIoControl");
  if (InjectFault("DeviceIoControl")) return FALSE;
  DeviceRecord* record = nullptr;
  ULONG_PTR context = 0;
  if (!Handles().LookupDevice(hDevice, record, context)) return FALSE;
  return record->raw->IOControl(context, dwIoControlCode, static_cast<const BYTE*>(lpInBuffer), nInBufferSize,
                                static_cast<BYTE*>(lpOutBuffer), nOutBufferSize, lpBytesReturned)
             ? TRUE
             : FALSE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  PauseHere("CloseHandle");
  // Devices, the common case, without the general path's bookkeeping.
  DeviceRecord* record = nullptr;
  ULONG_PTR context = 0;
  if (Handles().BeginCloseDevice(hObject, record, context)) {
    // Read while the slot is busy: a deregistration after this waits for
    // the close to finish and releases the driver itself.
    bool retired = record->retired.load(std::memory_order_seq_cst);
    record->raw->Close(context);
    Handles().EndCloseDevice(hObject);
    if (retired) ReleaseIfUnused(record);
    return TRUE;
  }
  HandleTable::Closed closed;
  if (!Handles().Close(hObject, closed)) return FALSE;
  switch (closed.kind) {
    case Kind::Device: {
      // Read while the slot is busy: a deregistration after this waits for
      // the close to finish and releases the driver itself.
      bool retired = closed.record->retired.load(std::memory_order_seq_cst);
      closed.record->raw->Close(closed.context);
      Handles().FinishClose(closed);
      if (retired) ReleaseIfUnused(closed.record);
      break;
    }
    case Kind::CriticalSection: ReturnCriticalSection(closed.raw); break;
    case Kind::Event: break;  // the event goes with the last handle to it
  }
  return TRUE;
}
