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

std::shared_mutex g_devicesMutex;
std::map<WString, std::shared_ptr<StreamDriver>, std::less<>>* g_devices =
    new std::map<WString, std::shared_ptr<StreamDriver>, std::less<>>;

std::shared_ptr<StreamDriver> FindDriver(LPCWSTR name) {
  std::shared_lock lock(g_devicesMutex);
  auto it = g_devices->find(WStringView(name));
  return it == g_devices->end() ? nullptr : it->second;
}

}  // namespace
}  // namespace ceplat::detail

namespace ceplat {

bool RegisterStreamDriver(WStringView name, std::shared_ptr<StreamDriver> driver) {
  if (name.empty() || !driver) return false;
  std::unique_lock lock(detail::g_devicesMutex);
  return detail::g_devices->emplace(WString(name), std::move(driver)).second;
}

bool DeregisterStreamDriver(WStringView name) {
  std::shared_ptr<StreamDriver> removed;  // released after the lock
  std::unique_lock lock(detail::g_devicesMutex);
  auto it = detail::g_devices->find(name);
  if (it == detail::g_devices->end()) return false;
  removed = std::move(it->second);
  detail::g_devices->erase(it);
  return true;
}

}  // namespace ceplat

using namespace ceplat::detail;

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE) {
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
  std::shared_ptr<KernelObject> object = Handles().Remove(hObject);
  if (!object) return FALSE;
  if (object->kind == Kind::Device) {
    auto* device = static_cast<DeviceObject*>(object.get());
    device->driver->Close(device->context);
  }
  return TRUE;
}
