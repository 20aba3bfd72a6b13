// The four registry methods of CHivegate: one registry value read or written
// through the registry driver "\ZVR0:", under g_csRegistry, past the gate.
#include "hivegate_object.h"
#include "trace.h"
#include "zvdriver.h"

namespace {

const DWORD g_rgRootKey[4] = {ZV_HKEY_CLASSES_ROOT, ZV_HKEY_CURRENT_USER, ZV_HKEY_LOCAL_MACHINE, ZV_HKEY_USERS};

// Key path, value name and the text to write are accepted up to this length.
#define HG_MAX_ARG_CCH 256

// The caller's arguments. The four every method takes are set on
// construction; a method sets the one of the others it has, and the rest stay
// empty.
struct RegArgs {
  RegArgs(DWORD dwRootIndexIn, LPCWSTR pszSubKeyIn, LPCWSTR pszValueNameIn, DWORD* pResultIn)
      : dwRootIndex(dwRootIndexIn),
        pszSubKey(pszSubKeyIn),
        pszValueName(pszValueNameIn),
        pResult(pResultIn),
        dwValue(0),
        pszText(NULL),
        pValue(NULL),
        pszValue(NULL) {}

  DWORD dwRootIndex;
  LPCWSTR pszSubKey;
  LPCWSTR pszValueName;
  DWORD* pResult;
  DWORD dwValue;    // RegistrySetDword
  LPCWSTR pszText;  // RegistrySetString
  DWORD* pValue;    // RegistryGetDword
  LPWSTR pszValue;  // RegistryGetString: 260 units
};

// What sets one registry method apart in the shared sequence: a row of the
// method table, one named constant per method below.
struct RegMethod {
  DWORD dwType;                            // the record's dwType
  DWORD dwIoControlCode;                   // IOCTL_ZVR_GET_VALUE or IOCTL_ZVR_SET_VALUE
  bool bSendsNumber;                       // dwData carries the caller's number
  bool bSendsText;                         // szData carries the caller's text, its length checked first
  bool bReturnsNumber;                     // *pValue receives dwData; pValue is required
  bool bReturnsText;                       // pszValue receives szData; pszValue is required
  void (*pfnTraceFailure)(DWORD dwError);  // writes the method's trace line
};

// The trace line of each method, one statement apiece, so that each line
// names its own source line (kept by the formatter's pause). The number is
// the record's dwError after the call, 0 when a failed request left it.
// clang-format off
void TraceGetDwordFailure(DWORD dwError) {
  HG_TRACE_E1("RegistryGetDword Error code = %d", dwError);
}
void TraceSetDwordFailure(DWORD dwError) {
  HG_TRACE_E1("RegistrySetDword Error code = %d", dwError);
}
void TraceGetStringFailure(DWORD dwError) {
  HG_TRACE_E1("RegistryGetString Error code = %d", dwError);
}
void TraceSetStringFailure(DWORD dwError) {
  HG_TRACE_E1("RegistrySetString Error code = %d", dwError);
}
// clang-format on

const RegMethod g_RegistryGetDword = {
    REQ_TYPE_DWORD,        // dwType
    IOCTL_ZVR_GET_VALUE,   // dwIoControlCode
    false,                 // bSendsNumber
    false,                 // bSendsText
    true,                  // bReturnsNumber
    false,                 // bReturnsText
    TraceGetDwordFailure,  // pfnTraceFailure
};

const RegMethod g_RegistrySetDword = {
    REQ_TYPE_DWORD,        // dwType
    IOCTL_ZVR_SET_VALUE,   // dwIoControlCode
    true,                  // bSendsNumber
    false,                 // bSendsText
    false,                 // bReturnsNumber
    false,                 // bReturnsText
    TraceSetDwordFailure,  // pfnTraceFailure
};

const RegMethod g_RegistryGetString = {
    REQ_TYPE_STRING,        // dwType
    IOCTL_ZVR_GET_VALUE,    // dwIoControlCode
    false,                  // bSendsNumber
    false,                  // bSendsText
    false,                  // bReturnsNumber
    true,                   // bReturnsText
    TraceGetStringFailure,  // pfnTraceFailure
};

const RegMethod g_RegistrySetString = {
    REQ_TYPE_STRING,        // dwType
    IOCTL_ZVR_SET_VALUE,    // dwIoControlCode
    false,                  // bSendsNumber
    true,                   // bSendsText
    false,                  // bReturnsNumber
    false,                  // bReturnsText
    TraceSetStringFailure,  // pfnTraceFailure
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

bool ArgumentsValid(const RegMethod& method, const RegArgs& args) {
  if (args.dwRootIndex >= 4) return false;
  if (!LengthAtMost(args.pszSubKey, HG_MAX_ARG_CCH)) return false;
  if (!LengthAtMost(args.pszValueName, HG_MAX_ARG_CCH)) return false;
  if (method.bSendsText && !LengthAtMost(args.pszText, HG_MAX_ARG_CCH)) return false;
  if (args.pResult == NULL) return false;
  if (method.bReturnsNumber && args.pValue == NULL) return false;
  if (method.bReturnsText && args.pszValue == NULL) return false;
  return true;
}

HRESULT RunRegistryCall(const RegMethod& method, const RegArgs& args) {
  if (!RegistryGateOpen()) return E_FAIL;
  EnterCriticalSection(&g_csRegistry);

  // A refused argument writes nothing, not even *pResult.
  if (!ArgumentsValid(method, args)) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }
  *args.pResult = 0;

  HANDLE hDevice = OpenHivegateDevice(ZVR_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }

  REG_REQUEST stRequest;
  memset(&stRequest, 0, sizeof(stRequest));
  stRequest.hKey = g_rgRootKey[args.dwRootIndex];
  StringCchCopyNW(stRequest.szSubKey, ZV_TEXT_CCH, args.pszSubKey, HG_MAX_ARG_CCH);
  StringCchCopyNW(stRequest.szValueName, ZV_TEXT_CCH, args.pszValueName, HG_MAX_ARG_CCH);
  stRequest.dwType = method.dwType;
  if (method.bSendsNumber) stRequest.dwData = args.dwValue;
  if (method.bSendsText) StringCchCopyNW(stRequest.szData, ZV_TEXT_CCH, args.pszText, HG_MAX_ARG_CCH);

  // The registry driver takes the whole record through the output buffer.
  BOOL bRet = DeviceIoControl(hDevice, method.dwIoControlCode,  // the device and the request
                              NULL, 0,                          // no input buffer
                              &stRequest, sizeof(stRequest),    // the request, answered in place
                              NULL,                             // no byte count
                              NULL);                            // no overlapped structure
  if (bRet && stRequest.dwError == 0) {
    if (method.bReturnsNumber) *args.pValue = stRequest.dwData;
    // At most 259 units of the field, also when the driver left no
    // terminator, and always a terminator after them.
    if (method.bReturnsText) StringCchCopyNW(args.pszValue, HG_TEXT_CCH, stRequest.szData, ZV_TEXT_CCH - 1);
    *args.pResult = 1;
  } else {
    method.pfnTraceFailure(stRequest.dwError);
  }

  CloseHandle(hDevice);
  LeaveCriticalSection(&g_csRegistry);
  return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD* pValue, DWORD* pResult) {
  RegArgs args(dwRootIndex, pszSubKey, pszValueName, pResult);
  args.pValue = pValue;
  return RunRegistryCall(g_RegistryGetDword, args);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD dwValue, DWORD* pResult) {
  RegArgs args(dwRootIndex, pszSubKey, pszValueName, pResult);
  args.dwValue = dwValue;
  return RunRegistryCall(g_RegistrySetDword, args);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPWSTR pszValue, DWORD* pResult) {
  RegArgs args(dwRootIndex, pszSubKey, pszValueName, pResult);
  args.pszValue = pszValue;
  return RunRegistryCall(g_RegistryGetString, args);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPCWSTR pszValue, DWORD* pResult) {
  RegArgs args(dwRootIndex, pszSubKey, pszValueName, pResult);
  args.pszText = pszValue;
  return RunRegistryCall(g_RegistrySetString, args);
}
