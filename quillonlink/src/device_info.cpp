// Device information reads: IOCTL_RegRead_DeviceInfo and
// IOCTL_RegRead_QWERTYSlide of CQuillonLink. Every value is read through the
// utility driver's registry-read request, one open of "ZVU0:" per call.
#include "debug_line.h"
#include "driver_open.h"
#include "quillonlink_object.h"
#include "zvdriver.h"

namespace {

// One read of IOCTL_RegRead_DeviceInfo; the table below is in request order,
// which is not the record's field order.
struct DeviceInfoRead {
  DWORD hKey;
  LPCWSTR pszSubKey;
  LPCWSTR pszValueName;
  DWORD DEVICE_INFO::*pField;
  LPCWSTR pszTag;
};

const DeviceInfoRead g_rgDeviceInfoReads[] = {
    {ZV_HKEY_LOCAL_MACHINE, TEXT("Software\\Zorvane\\APP_CUST"), TEXT("DeviceType"), &DEVICE_INFO::dwDeviceType,
     TEXT("[DeviceType]")},
    {ZV_HKEY_LOCAL_MACHINE, TEXT("Software\\Zorvane\\APP_CUST"), TEXT("CustomerType"), &DEVICE_INFO::dwCustomerType,
     TEXT("[CustomerType]")},
    {ZV_HKEY_LOCAL_MACHINE, TEXT("Software\\Zorvane\\APP_CUST"), TEXT("HasDualSpeaker"), &DEVICE_INFO::dwHasDualSpeaker,
     TEXT("[DualSpeaker]")},
    {ZV_HKEY_CURRENT_USER, TEXT("Software\\Microsoft\\Shell"), TEXT("HasKeyboard"), &DEVICE_INFO::dwHasKeyboard,
     TEXT("[QWERTY]")},
};

// One open per call, with sharing; a null or an invalid handle is a failed
// open.
HANDLE OpenUtilityDevice() { return OpenDriver(ZVU_DEVICE_NAME, FILE_SHARE_READ | FILE_SHARE_WRITE); }

// Zeroes the record and fills it for a number read. The texts are our own
// constants and fit their fields.
void PrepareRead(REG_REQUEST& stRequest, DWORD hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName) {
  memset(&stRequest, 0, sizeof(stRequest));
  stRequest.hKey = hKey;
  StringCchCopyW(stRequest.szSubKey, ZV_TEXT_CCH, pszSubKey);
  StringCchCopyW(stRequest.szValueName, ZV_TEXT_CCH, pszValueName);
  stRequest.dwType = REQ_TYPE_DWORD;
}

// The record travels as input and output of the same request.
BOOL SendRead(HANDLE hDevice, REG_REQUEST& stRequest) {
  return DeviceIoControl(hDevice, IOCTL_ZVU_READ_REGISTRY,  // the device and the request
                         &stRequest, sizeof(stRequest),     // in: the request
                         &stRequest, sizeof(stRequest),     // out: the same record, answered
                         NULL,                              // no byte count
                         NULL);                             // no overlapped structure
}

}  // namespace

HRESULT STDMETHODCALLTYPE CQuillonLink::IOCTL_RegRead_DeviceInfo(DWORD* pError, DEVICE_INFO* pInfo) {
  if (pError == NULL || pInfo == NULL) return E_INVALIDARG;
  REG_REQUEST stRequest;
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() [+++]"));
  *pError = 0;

  HANDLE hDevice = OpenUtilityDevice();
  DWORD dwErr = GetLastError();
  if (!IsOpenHandle(hDevice)) {
    // The line carries the first read's tag, although no read has started.
    QlLine(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() [DeviceType], CreateFile(ZVU0:) fail, [last error = %ld]."),
           dwErr);
    *pError = 1;
    return S_FALSE;
  }

  for (size_t i = 0; i < QH_COUNTOF(g_rgDeviceInfoReads); ++i) {
    const DeviceInfoRead& stRead = g_rgDeviceInfoReads[i];
    PrepareRead(stRequest, stRead.hKey, stRead.pszSubKey, stRead.pszValueName);
    BOOL bRet = SendRead(hDevice, stRequest);
    dwErr = GetLastError();
    if (!bRet) {
      QlLine(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() %s, IOCTL(IOCTL_ZVU_READ_REGISTRY) [return %d], [last error = "
                  "%ld]."),
             stRead.pszTag, bRet, dwErr);
      CloseHandle(hDevice);
      // Also when an earlier read had reported 2.
      *pError = 1;
      return S_FALSE;
    }
    if (stRequest.dwError != 0) {
      QlLine(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() %s, Reg read failed."), stRead.pszTag);
      pInfo->*stRead.pField = 0;
      *pError = 2;
      continue;
    }
    QlLine(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() %s, IOCTL success, [dwValue = %ld]."), stRead.pszTag,
           stRequest.dwData);
    pInfo->*stRead.pField = stRequest.dwData;
  }

  CloseHandle(hDevice);
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() [---]"));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQuillonLink::IOCTL_RegRead_QWERTYSlide(DWORD* pError, DWORD* pValue) {
  if (pError == NULL || pValue == NULL) return E_INVALIDARG;
  REG_REQUEST stRequest;
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide() [+++]"));
  *pError = 0;
  *pValue = 0;

  HANDLE hDevice = OpenUtilityDevice();
  DWORD dwErr = GetLastError();
  if (!IsOpenHandle(hDevice)) {
    QlLine(TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide(), CreateFile(ZVU0:) fail, [last error = %ld]."), dwErr);
    *pError = 1;
    return S_FALSE;
  }

  PrepareRead(stRequest, ZV_HKEY_LOCAL_MACHINE, TEXT("System\\CurrentControlSet\\Keypad"), TEXT("IsSlideOut"));
  BOOL bRet = SendRead(hDevice, stRequest);
  dwErr = GetLastError();
  if (!bRet) {
    QlLine(
        TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide(), IOCTL(IOCTL_ZVU_READ_REGISTRY) [return %d], [last error = %ld]."),
        bRet, dwErr);
    CloseHandle(hDevice);
    *pError = 1;
    return S_FALSE;
  }
  if (stRequest.dwError != 0) {
    NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide(), Reg read failed."));
    *pError = 2;
  } else {
    QlLine(TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide(), IOCTL success, [dwValue = %ld]."), stRequest.dwData);
    *pValue = stRequest.dwData;
  }

  CloseHandle(hDevice);
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_QWERTYSlide() [---]"));
  return S_OK;
}
