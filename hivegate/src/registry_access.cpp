// The four registry methods of CHivegate: one registry value read or written
// through the registry driver "\ZVR0:", under g_csRegistry, past the gate.
#include "hivegate_object.h"
#include "trace.h"
#include "zvdriver.h"

namespace {

const DWORD g_rgRootKey[4] = {ZV_HKEY_CLASSES_ROOT, ZV_HKEY_CURRENT_USER, ZV_HKEY_LOCAL_MACHINE, ZV_HKEY_USERS};

// Key path, value name and the text to write are accepted up to this length.
#define HG_MAX_ARG_CCH 256

enum RegMethod { REG_GET_DWORD, REG_SET_DWORD, REG_GET_STRING, REG_SET_STRING };

// What the four methods hand the shared sequence; a method leaves the fields
// it has no use for empty.
struct RegCall {
  RegMethod method;
  DWORD dwRootIndex;
  LPCWSTR pszSubKey;
  LPCWSTR pszValueName;
  DWORD dwValue;         // RegistrySetDword
  LPCWSTR pszText;       // RegistrySetString
  DWORD* pValue;         // RegistryGetDword
  LPWSTR pszValue;       // RegistryGetString: 260 units
  DWORD* pResult;
};

// True when the text is at most cchMax units long. Reads at most cchMax + 1
// units, so an unterminated text cannot lead it on. A null text is refused.
bool LengthAtMost(LPCWSTR psz, size_t cchMax) {
  if (psz == NULL) return false;
  for (size_t i = 0; i <= cchMax; ++i) {
    if (psz[i] == 0) return true;
  }
  return false;
}

bool ArgumentsValid(const RegCall& call) {
  if (call.dwRootIndex >= 4) return false;
  if (!LengthAtMost(call.pszSubKey, HG_MAX_ARG_CCH)) return false;
  if (!LengthAtMost(call.pszValueName, HG_MAX_ARG_CCH)) return false;
  if (call.method == REG_SET_STRING && !LengthAtMost(call.pszText, HG_MAX_ARG_CCH)) return false;
  if (call.pResult == NULL) return false;
  if (call.method == REG_GET_DWORD && call.pValue == NULL) return false;
  if (call.method == REG_GET_STRING && call.pszValue == NULL) return false;
  return true;
}

// One trace statement per method, so each line names its own source line.
void TraceFailure(RegMethod method, DWORD dwError) {
  switch (method) {
    case REG_GET_DWORD:
      HG_TRACE_E1("RegistryGetDword Error code = %d", dwError);
      break;
    case REG_SET_DWORD:
      HG_TRACE_E1("RegistrySetDword Error code = %d", dwError);
      break;
    case REG_GET_STRING:
      HG_TRACE_E1("RegistryGetString Error code = %d", dwError);
      break;
    case REG_SET_STRING:
      HG_TRACE_E1("RegistrySetString Error code = %d", dwError);
      break;
  }
}

HRESULT RunRegistryCall(const RegCall& call) {
  if (!RegistryGateOpen()) return E_FAIL;
  EnterCriticalSection(&g_csRegistry);

  // A refused argument writes nothing, not even *pResult.
  if (!ArgumentsValid(call)) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }
  *call.pResult = 0;

  HANDLE hDevice = OpenHivegateDevice(ZVR_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }

  REG_REQUEST stRequest;
  memset(&stRequest, 0, sizeof(stRequest));
  stRequest.hKey = g_rgRootKey[call.dwRootIndex];
  StringCchCopyNW(stRequest.szSubKey, ZV_TEXT_CCH, call.pszSubKey, HG_MAX_ARG_CCH);
  StringCchCopyNW(stRequest.szValueName, ZV_TEXT_CCH, call.pszValueName, HG_MAX_ARG_CCH);
  switch (call.method) {
    case REG_GET_DWORD:
      stRequest.dwType = REQ_TYPE_DWORD;
      break;
    case REG_SET_DWORD:
      stRequest.dwType = REQ_TYPE_DWORD;
      stRequest.dwData = call.dwValue;
      break;
    case REG_GET_STRING:
      stRequest.dwType = REQ_TYPE_STRING;
      break;
    case REG_SET_STRING:
      stRequest.dwType = REQ_TYPE_STRING;
      StringCchCopyNW(stRequest.szData, ZV_TEXT_CCH, call.pszText, HG_MAX_ARG_CCH);
      break;
  }

  // The registry driver takes the whole record through the output buffer.
  DWORD dwIoControlCode =
      (call.method == REG_GET_DWORD || call.method == REG_GET_STRING) ? IOCTL_ZVR_GET_VALUE
                                                                                  : IOCTL_ZVR_SET_VALUE;
  BOOL bRet = DeviceIoControl(hDevice, dwIoControlCode,
                              NULL, 0,                     // no input buffer
                              &stRequest, sizeof(stRequest),  // the request, answered in place
                              NULL,                        // no byte count
                              NULL);                       // no overlapped structure
  if (bRet && stRequest.dwError == 0) {
    if (call.method == REG_GET_DWORD) *call.pValue = stRequest.dwData;
    // At most 259 units of the field, also when the driver left no
    // terminator, and always a terminator after them.
    if (call.method == REG_GET_STRING) StringCchCopyNW(call.pszValue, HG_TEXT_CCH, stRequest.szData, ZV_TEXT_CCH - 1);
    *call.pResult = 1;
  } else {
    // 0 when the request failed and the driver did not write the field.
    TraceFailure(call.method, stRequest.dwError);
  }

  CloseHandle(hDevice);
  LeaveCriticalSection(&g_csRegistry);
  return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD* pValue, DWORD* pResult) {
  RegCall call = {REG_GET_DWORD, dwRootIndex, pszSubKey, pszValueName, 0, NULL, pValue, NULL, pResult};
  return RunRegistryCall(call);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD dwValue, DWORD* pResult) {
  RegCall call = {REG_SET_DWORD, dwRootIndex, pszSubKey, pszValueName, dwValue, NULL, NULL, NULL, pResult};
  return RunRegistryCall(call);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPWSTR pszValue, DWORD* pResult) {
  RegCall call = {REG_GET_STRING, dwRootIndex, pszSubKey, pszValueName, 0, NULL, NULL, pszValue, pResult};
  return RunRegistryCall(call);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPCWSTR pszValue, DWORD* pResult) {
  RegCall call = {REG_SET_STRING, dwRootIndex, pszSubKey, pszValueName, 0, pszValue, NULL, NULL, pResult};
  return RunRegistryCall(call);
}
