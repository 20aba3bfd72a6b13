/* coredll.dll for the x86-64 twin of the Visual C++-mode servers, run under
 * Wine: the names of platform/ce7/coredll.def, so that the twin imports
 * exactly what the handset's DLLs import, from a DLL of that name. Most of
 * them are forwarded to Wine's kernel32 and msvcrt (coredll.def beside this
 * file); what the desktop system lacks or lays out otherwise is here, written
 * as the CE kernel behaves:
 *
 * - EventModify, CE's one call for setting, resetting and pulsing an event;
 * - NKDbgPrintfW, one formatted message to the debugger, as the servers'
 *   mingw-w64 build on the Windows SDK has it (ceplatform_desktop.h);
 * - critical sections in CE's layout, whose hCrit is non-null exactly while
 *   the section is initialised: here it holds the desktop section;
 * - the interlocked functions, which 64-bit kernel32 does not export.
 *
 * Built with mingw-w64 against its Windows headers; nothing of it goes to
 * the handset. */
#include <stdarg.h>
#include <stdio.h>
#include <windows.h>

#define CE_EVENT_PULSE 1
#define CE_EVENT_RESET 2
#define CE_EVENT_SET 3

BOOL WINAPI CeEventModify(HANDLE hEvent, DWORD func) {
  switch (func) {
    case CE_EVENT_PULSE: return PulseEvent(hEvent);
    case CE_EVENT_RESET: return ResetEvent(hEvent);
    case CE_EVENT_SET: return SetEvent(hEvent);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

/* A message too long for the buffer is cut and still written. */
#define CE_DEBUG_LINE_CCH 512

void CeNKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  WCHAR szMessage[CE_DEBUG_LINE_CCH];
  va_list args;
  va_start(args, lpszFmt);
  int iRet = _vsnwprintf(szMessage, CE_DEBUG_LINE_CCH - 1, lpszFmt, args);
  va_end(args);
  if (iRet < 0 || iRet >= CE_DEBUG_LINE_CCH - 1) szMessage[CE_DEBUG_LINE_CCH - 1] = 0;
  OutputDebugStringW(szMessage);
}

/* CE's CRITICAL_SECTION, as platform/ce7/include/windows.h declares it. */
typedef struct CE_CRITICAL_SECTION {
  LONG LockCount;
  HANDLE OwnerThread;
  HANDLE hCrit;
  DWORD needtrap;
  DWORD dwContentions;
} CE_CRITICAL_SECTION;

static CRITICAL_SECTION* DesktopSection(CE_CRITICAL_SECTION* lpcs) { return (CRITICAL_SECTION*)lpcs->hCrit; }

/* CE's InitializeCriticalSection cannot fail; out of memory here, the
 * section stays uninitialised and its first use faults, as a broken
 * section's would. */
void WINAPI CeInitializeCriticalSection(CE_CRITICAL_SECTION* lpcs) {
  CRITICAL_SECTION* pcs = (CRITICAL_SECTION*)HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION));
  lpcs->LockCount = 0;
  lpcs->OwnerThread = NULL;
  lpcs->needtrap = 0;
  lpcs->dwContentions = 0;
  if (pcs != NULL) InitializeCriticalSection(pcs);
  lpcs->hCrit = pcs;
}

void WINAPI CeEnterCriticalSection(CE_CRITICAL_SECTION* lpcs) {
  EnterCriticalSection(DesktopSection(lpcs));
  lpcs->OwnerThread = (HANDLE)(ULONG_PTR)GetCurrentThreadId();
  ++lpcs->LockCount;
}

void WINAPI CeLeaveCriticalSection(CE_CRITICAL_SECTION* lpcs) {
  if (--lpcs->LockCount == 0) lpcs->OwnerThread = NULL;
  LeaveCriticalSection(DesktopSection(lpcs));
}

void WINAPI CeDeleteCriticalSection(CE_CRITICAL_SECTION* lpcs) {
  CRITICAL_SECTION* pcs = DesktopSection(lpcs);
  if (pcs != NULL) {
    DeleteCriticalSection(pcs);
    HeapFree(GetProcessHeap(), 0, pcs);
  }
  lpcs->hCrit = NULL;
}

LONG WINAPI CeInterlockedIncrement(LONG volatile* lpAddend) {
  return __atomic_add_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI CeInterlockedDecrement(LONG volatile* lpAddend) {
  return __atomic_sub_fetch(lpAddend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI CeInterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

LONG WINAPI CeInterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  __atomic_compare_exchange_n(Destination, &Comperand, Exchange, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comperand;
}
