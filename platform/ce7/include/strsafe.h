// A stand-in for the Windows CE 7 SDK's strsafe.h, for the Visual C++-mode
// build of the servers only: the four bounded text functions the servers
// call, inline as the SDK has them by default, written by us from their
// documented behaviour. No SDK header was copied.
//
// Every function takes the destination's size in units (cchDest) and, given
// a size from 1 to STRSAFE_MAX_CCH, always leaves a terminated text in it: a
// text that does not fit is cut there and STRSAFE_E_INSUFFICIENT_BUFFER
// returned. A size of 0 or above STRSAFE_MAX_CCH is
// STRSAFE_E_INVALID_PARAMETER, and nothing is written for a size of 0.
// Formatting is the core library's _vsnwprintf (%s wide text, %S narrow).
#ifndef CE7_STRSAFE_H
#define CE7_STRSAFE_H

#include <stdarg.h>
#include <stddef.h>
#include <windows.h>

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

// Writes at most cchCount units of the formatted text, with no terminator
// when the text has cchCount units or more; returns the text's length, or a
// negative number when it was cut. Exported by the core library by name.
extern "C" int __cdecl _vsnwprintf(wchar_t* pszDest, size_t cchCount, const wchar_t* pszFormat, va_list argList);

inline bool Ce7StrsafeSizeIsValid(size_t cchDest) { return cchDest != 0 && cchDest <= STRSAFE_MAX_CCH; }

// Copies at most cchToCopy units of pszSrc, stopping at its terminator, so
// the source need not be terminated within that bound.
inline HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy) {
  if (!Ce7StrsafeSizeIsValid(cchDest)) return STRSAFE_E_INVALID_PARAMETER;
  if (cchToCopy > STRSAFE_MAX_CCH) {
    pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  for (; i < cchToCopy && pszSrc[i] != 0; ++i) {
    if (i == cchDest - 1) {
      pszDest[i] = 0;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    pszDest[i] = pszSrc[i];
  }
  pszDest[i] = 0;
  return S_OK;
}

inline HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  return StringCchCopyNW(pszDest, cchDest, pszSrc, STRSAFE_MAX_CCH);
}

inline HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  if (!Ce7StrsafeSizeIsValid(cchDest)) return STRSAFE_E_INVALID_PARAMETER;
  size_t cchMax = cchDest - 1;
  int iRet = _vsnwprintf(pszDest, cchMax, pszFormat, argList);
  if (iRet < 0 || static_cast<size_t>(iRet) > cchMax) {
    pszDest[cchMax] = 0;
    return STRSAFE_E_INSUFFICIENT_BUFFER;
  }
  // A text of exactly cchMax units came without its terminator.
  if (static_cast<size_t>(iRet) == cchMax) pszDest[cchMax] = 0;
  return S_OK;
}

inline HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list argList;
  va_start(argList, pszFormat);
  HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, argList);
  va_end(argList);
  return hr;
}

#endif  // CE7_STRSAFE_H
