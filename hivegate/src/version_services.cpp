// Version and application services of CHivegate: QueryDriverDword,
// GetVersionInfo with its fallback to the registry driver, IsAPNeedUpdate and
// LaunchAP. No gate and no lock: these work before Initialize.
#include "hivegate_object.h"
#include "trace.h"
#include "zvdriver.h"

namespace {

// Fills a zeroed application block with at most 260 units of the caller's
// text; a text of 260 units or more fills it without a terminator.
void FillAppBlock(APP_BLOCK& stApp, LPCWSTR pszApp) {
  memset(&stApp, 0, sizeof(stApp));
  for (size_t i = 0; i < ZV_TEXT_CCH && pszApp[i] != 0; ++i) stApp.szApp[i] = pszApp[i];
}

// Asks one driver for the version text; shared by the version driver and the
// fallback, which trace the same texts. The caller closes the device.
void RequestVersion(HANDLE hDevice, DWORD dwIoControlCode, VER_INFO& stVerInfo, LPWSTR pszData, DWORD* pResult) {
  BOOL bRet = DeviceIoControl(hDevice, dwIoControlCode,       // the device and the request
                              NULL, 0,                        // no input buffer
                              &stVerInfo, sizeof(stVerInfo),  // search key in, version text out
                              NULL,                           // no byte count
                              NULL);                          // no overlapped structure
  // A null pszData is treated like a null pResult: nothing is written.
  if (bRet && pResult != NULL && pszData != NULL) {
    *pResult = 1;
    StringCchCopyNW(pszData, HG_TEXT_CCH, stVerInfo.szData, ZV_TEXT_CCH - 1);
    HG_TRACE_E1("GetVersionInfo, pszData = %s.", pszData);
  } else {
    HG_TRACE_E("IOCTL_ZVR_GETALL_DRIVER_VERSION IO control Fail.");
  }
}

}  // namespace

HRESULT STDMETHODCALLTYPE CHivegate::QueryDriverDword(DWORD* pValue) {
  if (pValue == NULL) return S_OK;
  *pValue = 0;
  HANDLE hDevice = OpenHivegateDevice(ZVR_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) return S_OK;
  DWORD dwAnswer = 0;
  if (DeviceIoControl(hDevice, IOCTL_ZVR_QUERY_DWORD,  // the device and the request
                      NULL, 0,                         // no input buffer
                      &dwAnswer, sizeof(dwAnswer),     // out: answer word
                      NULL,                            // no byte count
                      NULL)) {                         // no overlapped structure
    *pValue = dwAnswer;
  }
  CloseHandle(hDevice);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CHivegate::GetVersionInfo(LPCWSTR pszSearchKey, LPWSTR pszData, DWORD* pResult) {
  HG_TRACE_E("++GetVersionInfo.");
  VER_INFO stVerInfo;
  memset(&stVerInfo, 0, sizeof(stVerInfo));
  // A longer key is cut at 259 units; a null key is sent empty.
  if (pszSearchKey != NULL) StringCchCopyNW(stVerInfo.szSearchKey, ZV_TEXT_CCH, pszSearchKey, ZV_TEXT_CCH - 1);
  HG_TRACE_E1("GetVersionInfo, VerInfo.szSearchKey = %s.", stVerInfo.szSearchKey);

  HANDLE hDevice = OpenHivegateDevice(ZVV_DEVICE_NAME);
  if (hDevice != INVALID_HANDLE_VALUE) {
    // No fallback on this path, whatever the request's outcome.
    RequestVersion(hDevice, IOCTL_ZVV_GETVERSIONINFO, stVerInfo, pszData, pResult);
    CloseHandle(hDevice);
  } else {
    HG_TRACE_E("CreateFile Fail.");
    hDevice = OpenHivegateDevice(ZVR_DEVICE_NAME);
    if (hDevice != INVALID_HANDLE_VALUE) {
      RequestVersion(hDevice, IOCTL_ZVR_GETALL_DRIVER_VERSION, stVerInfo, pszData, pResult);
      CloseHandle(hDevice);
    }
  }

  HG_TRACE_E("--GetVersionInfo.");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CHivegate::IsAPNeedUpdate(LPCWSTR pszApp, DWORD* pExist) {
  HG_TRACE_E("++IsAPNeedUpdate.");
  if (pszApp == NULL) {
    // No application to ask about: no device, nothing written.
    HG_TRACE_E("IOCTL_ZVV_LAUNCHAP IO control Fail.");
    HG_TRACE_E("--IsAPNeedUpdate.");
    return S_OK;
  }
  HANDLE hDevice = OpenHivegateDevice(ZVV_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) {
    if (pExist != NULL) *pExist = 0;
    HG_TRACE_E("ZVV CreateFile Fail.");
  } else {
    APP_BLOCK stApp;
    FillAppBlock(stApp, pszApp);
    // The driver answers straight into the caller's word; with no word there
    // is nowhere to answer, so no request is made.
    BOOL bRet = FALSE;
    if (pExist != NULL) {
      bRet = DeviceIoControl(hDevice, IOCTL_ZVV_ISAPEXIST,  // the device and the request
                             &stApp, sizeof(stApp),         // in: application block
                             pExist, sizeof(DWORD),         // out: the caller's answer word
                             NULL,                          // no byte count
                             NULL);                         // no overlapped structure
    }
    if (bRet) {
      if (*pExist != 0) {
        HG_TRACE_I("IsAPExist, Exist.");
      } else {
        HG_TRACE_I("IsAPExist, UnExist.");
      }
    } else {
      HG_TRACE_E("IOCTL_ZVV_LAUNCHAP IO control Fail.");
    }
    CloseHandle(hDevice);
  }
  HG_TRACE_E("--IsAPNeedUpdate.");
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CHivegate::LaunchAP(LPCWSTR pszApp, DWORD* pResult) {
  HG_TRACE_E("++LaunchAP.");
  if (pszApp == NULL) {
    HG_TRACE_E("IOCTL_ZVV_LAUNCHAP IO control Fail.");
    HG_TRACE_E("--LaunchAP.");
    return S_OK;
  }
  HANDLE hDevice = OpenHivegateDevice(ZVV_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) {
    if (pResult != NULL) *pResult = 0;
    HG_TRACE_E("CreateFile Fail.");
  } else {
    APP_BLOCK stApp;
    FillAppBlock(stApp, pszApp);
    // The block travels as the output buffer alone; nothing is read back.
    BOOL bRet = DeviceIoControl(hDevice, IOCTL_ZVV_LAUNCHAP,  // the device and the request
                                NULL, 0,                      // no input buffer
                                &stApp, sizeof(stApp),        // application block
                                NULL,                         // no byte count
                                NULL);                        // no overlapped structure
    if (bRet && pResult != NULL) {
      *pResult = 1;
    } else {
      HG_TRACE_E("IOCTL_ZVV_LAUNCHAP IO control Fail.");
    }
    CloseHandle(hDevice);
  }
  HG_TRACE_E("--LaunchAP.");
  return S_OK;
}
