// The device manager: stream drivers registered by exact name, reached through
// CreateFileW, DeviceIoControl and CloseHandle. No lock is held while a
// driver runs.
#include <map>

#include "internal.h"

namespace ceplat::detail {
namespace {

struct DeviceObject final : KernelObject {
  DeviceObject(std::shared_ptr<StreamDriver> d, ULONG_PTR c) : KernelObject(Kind::Device), driver(std::move(d)), context(c) {}
  std::shared_ptr<StreamDriver> driver;
  ULONG_PTR context;
};

using DeviceMap = std::map<WString, std::shared_ptr<StreamDriver>, std::less<>>;

std::mutex g_devicesMutex;
DeviceMap* g_devices = new DeviceMap;
// Bumped by every registration change. Each thread keeps a copy of the map
// for the generation it last saw, so that opens on many threads read one
// shared word instead of contending for a lock.
std::atomic<unsigned long long> g_generation{1};

std::shared_ptr<StreamDriver> FindDriver(LPCWSTR name) {
  struct Cache {
    unsigned long long generation = 0;
    DeviceMap devices;
  };
  thread_local Cache cache;
  unsigned long long generation = g_generation.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    std::lock_guard lock(g_devicesMutex);
    cache.devices = *g_devices;
    cache.generation = g_generation.load(std::memory_order_relaxed);
  }
  auto it = cache.devices.find(WStringView(name));
  return it == cache.devices.end() ? nullptr : it->second;
}

}  // namespace
}  // namespace ceplat::detail

namespace ceplat {

bool RegisterStreamDriver(WStringView name, std::shared_ptr<StreamDriver> driver) {
  if (name.empty() || !driver) return false;
  std::lock_guard lock(detail::g_devicesMutex);
  bool added = detail::g_devices->emplace(WString(name), std::move(driver)).second;
  if (added) ++detail::g_generation;
  return added;
}

bool DeregisterStreamDriver(WStringView name) {
  std::shared_ptr<StreamDriver> removed;  // released after the lock
  std::lock_guard lock(detail::g_devicesMutex);
  auto it = detail::g_devices->find(name);
  if (it == detail::g_devices->end()) return false;
  removed = std::move(it->second);
  detail::g_devices->erase(it);
  ++detail::g_generation;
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
  std::shared_ptr<ceplat::StreamDriver> driver = FindDriver(lpFileName);
  if (!driver) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ULONG_PTR context = driver->Open(dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
  if (context == 0) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  return Handles().Insert(std::make_shared<DeviceObject>(std::move(driver), context));
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED) {
  PauseHere("DeviceIoControl");
  if (InjectFault("DeviceIoControl")) return FALSE;
  std::shared_ptr<KernelObject> object = Handles().Lookup(hDevice, Kind::Device);
  if (!object) return FALSE;
  auto* device = static_cast<DeviceObject*>(object.get());
  return device->driver->IOControl(device->context, dwIoControlCode, static_cast<const BYTE*>(lpInBuffer),
                                   nInBufferSize, static_cast<BYTE*>(lpOutBuffer), nOutBufferSize, lpBytesReturned)
             ? TRUE
             : FALSE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  PauseHere("CloseHandle");
  std::shared_ptr<KernelObject> object = Handles().Remove(hObject);
  if (!object) return FALSE;
  if (object->kind == Kind::Device) {
    auto* device = static_cast<DeviceObject*>(object.get());
    device->driver->Close(device->context);
  }
  return TRUE;
}
