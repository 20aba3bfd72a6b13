// The four registry methods of CHivegate: one registry value read or written
// through the registry driver "\ZVR0:", under g_csRegistry, past the gate.
// Their trace lines show the source line of each trace statement, so a line
// added or taken away above those statements changes what the methods write.
#include "hivegate_object.h"
#include "trace.h"
#include "zvdriver.h"

namespace {

const DWORD g_rgRootKey[4] = {ZV_HKEY_CLASSES_ROOT, ZV_HKEY_CURRENT_USER, ZV_HKEY_LOCAL_MACHINE, ZV_HKEY_USERS};

// Key path, value name and the text to write are accepted up to this length;
// the request's 260-unit fields hold such a text with its terminator.
#define HG_MAX_ARG_CCH 256
QH_STATIC_ASSERT(HG_MAX_ARG_CCH < ZV_TEXT_CCH, accepted_text_fits_its_field);

// Copies a caller's text into a zeroed field of the request, the copy the
// method makes anyway, and checks the length with it: at most one unit more
// than HG_MAX_ARG_CCH is copied, none past a terminator, and an accepted text
// leaves the last of them zero. A null text is refused before the copy, which
// on the handset is the SDK's and takes none.
bool CopyArgument(WCHAR* pszField, LPCWSTR psz) {
  if (psz == NULL) return false;
  StringCchCopyNW(pszField, ZV_TEXT_CCH, psz, HG_MAX_ARG_CCH + 1);
  return pszField[HG_MAX_ARG_CCH] == 0;
}

// Checks the arguments in the contract's order while it builds the request
// from them, and stops at the first that is refused. The request is the
// method's own storage, so a refused text that has filled part of a field is
// seen by no one. The method's own pointer is tested before pResult, a test
// that reads nothing either way.
template <class Method>
bool BuildRequest(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName, typename Method::Argument argument,
                  DWORD* pResult, REG_REQUEST& stRequest) {
  // Compared unsigned: every index from 4 up is refused.
  if (dwRootIndex >= 4) return false;
  memset(&stRequest, 0, sizeof(stRequest));
  if (!CopyArgument(stRequest.szSubKey, pszSubKey)) return false;
  if (!CopyArgument(stRequest.szValueName, pszValueName)) return false;
  if (!Method::Put(stRequest, argument)) return false;
  if (pResult == NULL) return false;

  stRequest.hKey = g_rgRootKey[dwRootIndex];
  stRequest.dwType = Method::dwType;
  return true;
}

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

// What sets one registry method apart in the shared sequence, one struct per
// method: the record's dwType and the request's code; the method's own
// argument, which Put checks and places in the request (false: refused) and
// Deliver writes to after a success; the method's trace line.
struct GetDwordMethod {
  typedef DWORD* Argument;  // pValue: required; receives dwData
  static const DWORD dwType = REQ_TYPE_DWORD;
  static const DWORD dwIoControlCode = IOCTL_ZVR_GET_VALUE;
  static bool Put(REG_REQUEST&, DWORD* pValue) { return pValue != NULL; }
  static void Deliver(const REG_REQUEST& stRequest, DWORD* pValue) { *pValue = stRequest.dwData; }
  static void TraceFailure(DWORD dwError) { TraceGetDwordFailure(dwError); }
};

struct SetDwordMethod {
  typedef DWORD Argument;  // dwValue: sent in dwData
  static const DWORD dwType = REQ_TYPE_DWORD;
  static const DWORD dwIoControlCode = IOCTL_ZVR_SET_VALUE;
  static bool Put(REG_REQUEST& stRequest, DWORD dwValue) {
    stRequest.dwData = dwValue;
    return true;
  }
  static void Deliver(const REG_REQUEST&, DWORD) {}
  static void TraceFailure(DWORD dwError) { TraceSetDwordFailure(dwError); }
};

struct GetStringMethod {
  typedef LPWSTR Argument;  // pszValue: required, 260 units; receives szData
  static const DWORD dwType = REQ_TYPE_STRING;
  static const DWORD dwIoControlCode = IOCTL_ZVR_GET_VALUE;
  static bool Put(REG_REQUEST&, LPWSTR pszValue) { return pszValue != NULL; }
  static void Deliver(const REG_REQUEST& stRequest, LPWSTR pszValue) {
    // At most 259 units of the field, also when the driver left no
    // terminator, and always a terminator after them.
    StringCchCopyNW(pszValue, HG_TEXT_CCH, stRequest.szData, ZV_TEXT_CCH - 1);
  }
  static void TraceFailure(DWORD dwError) { TraceGetStringFailure(dwError); }
};

struct SetStringMethod {
  typedef LPCWSTR Argument;  // pszValue: the text to write, sent in szData
  static const DWORD dwType = REQ_TYPE_STRING;
  static const DWORD dwIoControlCode = IOCTL_ZVR_SET_VALUE;
  static bool Put(REG_REQUEST& stRequest, LPCWSTR pszValue) { return CopyArgument(stRequest.szData, pszValue); }
  static void Deliver(const REG_REQUEST&, LPCWSTR) {}
  static void TraceFailure(DWORD dwError) { TraceSetStringFailure(dwError); }
};

// The one sequence of the four methods, a template over the method so that
// each is built with its own steps only.
template <class Method>
HRESULT RunRegistryCall(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName, typename Method::Argument argument,
                        DWORD* pResult) {
  if (!RegistryGateOpen()) return E_FAIL;
  EnterCriticalSection(&g_csRegistry);

  // A refused argument writes nothing, not even *pResult, and opens nothing.
  REG_REQUEST stRequest;
  if (!BuildRequest<Method>(dwRootIndex, pszSubKey, pszValueName, argument, pResult, stRequest)) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }
  *pResult = 0;

  HANDLE hDevice = OpenHivegateDevice(ZVR_DEVICE_NAME);
  if (hDevice == INVALID_HANDLE_VALUE) {
    LeaveCriticalSection(&g_csRegistry);
    return S_OK;
  }

  // The registry driver takes the whole record through the output buffer.
  BOOL bRet = DeviceIoControl(hDevice, Method::dwIoControlCode,  // the device and the request
                              NULL, 0,                           // no input buffer
                              &stRequest, sizeof(stRequest),     // the request, answered in place
                              NULL,                              // no byte count
                              NULL);                             // no overlapped structure
  if (bRet && stRequest.dwError == 0) {
    Method::Deliver(stRequest, argument);
    *pResult = 1;
  } else {
    Method::TraceFailure(stRequest.dwError);
  }

  CloseHandle(hDevice);
  LeaveCriticalSection(&g_csRegistry);
  return S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD* pValue, DWORD* pResult) {
  return RunRegistryCall<GetDwordMethod>(dwRootIndex, pszSubKey, pszValueName, pValue, pResult);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetDword(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                      DWORD dwValue, DWORD* pResult) {
  return RunRegistryCall<SetDwordMethod>(dwRootIndex, pszSubKey, pszValueName, dwValue, pResult);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistryGetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPWSTR pszValue, DWORD* pResult) {
  return RunRegistryCall<GetStringMethod>(dwRootIndex, pszSubKey, pszValueName, pszValue, pResult);
}

HRESULT STDMETHODCALLTYPE CHivegate::RegistrySetString(DWORD dwRootIndex, LPCWSTR pszSubKey, LPCWSTR pszValueName,
                                                       LPCWSTR pszValue, DWORD* pResult) {
  return RunRegistryCall<SetStringMethod>(dwRootIndex, pszSubKey, pszValueName, pszValue, pResult);
}
