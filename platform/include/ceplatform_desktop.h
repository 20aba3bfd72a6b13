// The CE pieces that a desktop Windows SDK lacks, for a build of the servers
// against the desktop SDK's own headers (UNDER_CE with CEPLATFORM_DESKTOP_SDK,
// through ceplatform.h only). Everything else, from WCHAR and HANDLE to
// CRITICAL_SECTION and StringCchPrintfW, is the SDK's. C++03, like the servers.
#ifndef CEPLATFORM_DESKTOP_H
#define CEPLATFORM_DESKTOP_H

#include <stdarg.h>
#include <strsafe.h>
#include <windows.h>

// EventModify and its functions, as the CE kernel has them.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

inline BOOL EventModify(HANDLE hEvent, DWORD func) {
  switch (func) {
    case EVENT_PULSE: return PulseEvent(hEvent);
    case EVENT_RESET: return ResetEvent(hEvent);
    case EVENT_SET: return SetEvent(hEvent);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Kernel debug output: one formatted message, by the SDK's own wide
// formatting (%s wide text, %S narrow text), to the debugger. A message too
// long for the buffer is cut and still written.
#define CEPLATFORM_DEBUG_LINE_CCH 512

inline void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  WCHAR szMessage[CEPLATFORM_DEBUG_LINE_CCH];
  va_list args;
  va_start(args, lpszFmt);
  StringCchVPrintfW(szMessage, CEPLATFORM_DEBUG_LINE_CCH, lpszFmt, args);
  va_end(args);
  OutputDebugStringW(szMessage);
}

// The desktop layout of a critical section has no hCrit; its debug-information
// pointer is set by InitializeCriticalSection and is as good a witness, since
// the servers zero a section before they initialise it and after they delete it.
#define CriticalSectionObject(cs) ((cs).DebugInfo)

#endif  // CEPLATFORM_DESKTOP_H
