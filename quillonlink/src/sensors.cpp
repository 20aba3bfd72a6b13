// Sensor switches and the host's debug text: GetSensor, SetSensor and
// DebugOutput of CQuillonLink, through the utility driver "ZVU0:".
#include "driver_open.h"
#include "quillonlink_object.h"
#include "zvdriver.h"

namespace {

// Reads a sensor's switch state into *pEnable; 1 on success, 0 on failure
// (*pEnable then keeps the host's value).
DWORD ReadSensor(DWORD dwSensorType, DWORD* pEnable) {
  // No sharing; only INVALID_HANDLE_VALUE counts as a failed open.
  HANDLE hDevice = OpenDriver(ZVU_DEVICE_NAME, 0);
  if (hDevice == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[QL][COM_Sensor]Failed to CreateFile-Get"));
    return 0;
  }
  DWORD dwType = dwSensorType;
  DWORD dwState = 0;
  DWORD dwBytesReturned = 0;
  DWORD dwResult = 0;
  if (DeviceIoControl(hDevice, IOCTL_ZVU_SENSOR_GET,  // the device and the request
                      &dwType, sizeof(dwType),        // in: sensor-type word
                      &dwState, sizeof(dwState),      // out: state word
                      &dwBytesReturned,               // never read
                      NULL)) {                        // no overlapped structure
    *pEnable = dwState;
    NKDbgPrintfW(TEXT("[QL][COM_Sensor]Get type=%lu, bEnable=%lu"), dwSensorType, dwState);
    dwResult = 1;
  }
  CloseHandle(hDevice);
  return dwResult;
}

// Switches a sensor; 1 on success, 0 on failure.
DWORD SwitchSensor(DWORD dwSensorType, DWORD dwEnable) {
  // No sharing; only INVALID_HANDLE_VALUE counts as a failed open.
  HANDLE hDevice = OpenDriver(ZVU_DEVICE_NAME, 0);
  if (hDevice == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[QL][COM_Sensor]Failed to CreateFile-Set"));
    return 0;
  }
  SENSOR_CONTROL stControl;
  memset(&stControl, 0, sizeof(stControl));
  stControl.dwSensorType = dwSensorType;
  stControl.dwEnable = dwEnable;
  DWORD dwBytesReturned = 0;
  DWORD dwResult = 0;
  if (DeviceIoControl(hDevice, IOCTL_ZVU_SENSOR_SET,  // the device and the request
                      &stControl, sizeof(stControl),  // in: the switch request
                      NULL, 0,                        // no output
                      &dwBytesReturned,               // never read
                      NULL)) {                        // no overlapped structure
    NKDbgPrintfW(TEXT("[QL][COM_Sensor]Set type=%lu enable=%lu"), dwSensorType, dwEnable);
    dwResult = 1;
  }
  CloseHandle(hDevice);
  return dwResult;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CQuillonLink::GetSensor(DWORD dwSensorType, DWORD* pEnable, DWORD* pResult) {
  if (pEnable == NULL || pResult == NULL) return S_OK;
  *pResult = ReadSensor(dwSensorType, pEnable);
  NKDbgPrintfW(TEXT("[COM_Sensor]Return to Managed code type=%lu bIsEnable=%lu"), dwSensorType, *pEnable);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQuillonLink::SetSensor(DWORD dwSensorType, DWORD dwEnable, DWORD* pResult) {
  if (pResult == NULL) return S_OK;
  *pResult = SwitchSensor(dwSensorType, dwEnable);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQuillonLink::DebugOutput(LPCWSTR pszText) {
  // The host's text is an argument, never the format: a '%' in it is printed.
  if (pszText != NULL) NKDbgPrintfW(TEXT("%s"), pszText);
  return S_OK;
}
