// The keyboard-slide monitor: StartEvent, WaitEvent_QWERTY and EndEvent of
// CQuillonLink, and the process-wide stop event slot g_hStopQuillon.
//
// A host calls StartEvent, then WaitEvent_QWERTY in a loop on a thread of its
// own, and EndEvent from another thread to release the waiter. The slot is
// shared by those threads; see the guard below.
#include "debug_line.h"
#include "driver_open.h"
#include "quillonlink_object.h"
#include "zvdriver.h"

// The stop event while a monitoring period runs, else null.
HANDLE g_hStopQuillon = NULL;

namespace {

// The number that names the key event and fills dwNotifyId.
#define KEY_NOTIFY_ID 60
#define KEY_NOTIFY_KEYCODE 155
#define KEY_NOTIFY_FLAGS 0x10000

// A waiter's release step, EndEvent and StartEvent may reach the slot at the
// same moment: EndEvent could signal, or close, a stop event that the waiter
// has just closed. Every read and change of the slot, and every use of the
// handle in it, therefore happens under this small spin guard. It is held
// only across non-blocking platform calls, never across the wait.
LONG g_lSlotGuard = 0;

// Tries before a thread that finds the guard taken starts to sleep.
#define SLOT_GUARD_SPINS 4

// A few quick tries for a holder running on another core, then Sleep(1).
// Sleep(0) would yield only to threads of the same priority: on one core a
// thread of higher priority than the holder would spin for ever, the holder
// never running to release the guard. Sleep(1) gives the processor to any
// thread that is ready, whatever its priority.
void LockSlot() {
  for (DWORD dwTry = 0; InterlockedCompareExchange(&g_lSlotGuard, 1, 0) != 0; ++dwTry) {
    if (dwTry >= SLOT_GUARD_SPINS) Sleep(1);
  }
}

void UnlockSlot() { InterlockedExchange(&g_lSlotGuard, 0); }

// Takes the stop event out of the slot; the caller owns the handle returned.
HANDLE TakeStopEvent() {
  LockSlot();
  HANDLE hStop = g_hStopQuillon;
  g_hStopQuillon = NULL;
  UnlockSlot();
  return hStop;
}

// The release step of WaitEvent_QWERTY: closes the stop event and the key
// event, each once, clearing the slot, the record's field and their copies in
// the wait list, and writes one line for each handle it closed.
void ReleaseMonitor(KEY_NOTIFY_INFO& stKeyNotifyInfo, HANDLE (&rghWait)[2], LPCWSTR pszStopLine, LPCWSTR pszKeyLine) {
  HANDLE hStop = TakeStopEvent();
  if (hStop != NULL) {
    CloseHandle(hStop);
    rghWait[1] = NULL;
    NKDbgPrintfW(pszStopLine);
  }
  if (stKeyNotifyInfo.hGetFromKeyEvent != 0) {
    CloseHandle(Field32ToHandle(stKeyNotifyInfo.hGetFromKeyEvent));
    stKeyNotifyInfo.hGetFromKeyEvent = 0;
    rghWait[0] = NULL;
    NKDbgPrintfW(pszKeyLine);
  }
}

// The release step's lines: the usual pair, and the pair of the one path
// where the utility driver cannot be opened after a notice.
#define STOP_CLOSED_LINE TEXT("[Quillon]: WaitEvent_QWERTY(), [Stop listening notify] [g_hStopQuillon], Close event")
#define KEY_CLOSED_LINE \
  TEXT("[Quillon]: WaitEvent_QWERTY(), [Stop listening notify] [stKeyNotifyInfo.hGetFromKeyEvent], Close event")
#define STOP_CLOSED_AFTER_NOTICE_LINE \
  TEXT("[Quillon]: WaitEvent_QWERTY(), [Stop listening key notify] [g_hStopQuillon], Close event")
#define KEY_CLOSED_AFTER_NOTICE_LINE \
  TEXT("[Quillon]: WaitEvent_QWERTY(), [Stop listening key notify] [stKeyNotifyInfo.hGetFromKeyEvent], Close event")

// Both devices of the monitor are opened with sharing; a null or an invalid
// handle is a failed open.
#define MONITOR_SHARE_MODE (FILE_SHARE_READ | FILE_SHARE_WRITE)

}  // namespace

HRESULT STDMETHODCALLTYPE CQuillonLink::StartEvent(DWORD* pError) {
  if (pError == NULL) return E_INVALIDARG;
  NKDbgPrintfW(TEXT("[Quillon]: StartEvent() [+++]"));
  *pError = 0;

  LockSlot();
  if (g_hStopQuillon != NULL) {
    UnlockSlot();
    NKDbgPrintfW(TEXT("[Quillon]: StartEvent() [---]"));
    return S_OK;
  }
  g_hStopQuillon = CreateEventW(NULL, TRUE /* manual reset */, FALSE /* non-signalled */, TEXT("QuillonStopEvent"));
  if (g_hStopQuillon == NULL) {
    DWORD dwErr = GetLastError();
    UnlockSlot();
    *pError = 1;
    QlLine(TEXT("[Quillon]: StartEvent(), [Failed] [Last error = %ld]."), dwErr);
    return S_FALSE;
  }
  UnlockSlot();
  NKDbgPrintfW(TEXT("[Quillon]: StartEvent(), [Start event monitoring]."));
  NKDbgPrintfW(TEXT("[Quillon]: StartEvent() [---]"));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQuillonLink::EndEvent(DWORD* pError) {
  if (pError == NULL) return E_INVALIDARG;
  NKDbgPrintfW(TEXT("[Quillon]: EndEvent() [+++]"));
  *pError = 0;

  LockSlot();
  if (g_hStopQuillon == NULL) {
    UnlockSlot();
    NKDbgPrintfW(TEXT("[Quillon]: EndEvent() [---]"));
    return S_OK;
  }
  NKDbgPrintfW(TEXT("[Quillon]: EventModify()"));
  if (!EventModify(g_hStopQuillon, EVENT_SET)) {
    DWORD dwErr = GetLastError();
    *pError = 1;
    QlLine(TEXT("[Quillon]: EndEvent(), [Failed] [Last error = %ld]."), dwErr);
    CloseHandle(g_hStopQuillon);
    g_hStopQuillon = NULL;
    UnlockSlot();
    return S_FALSE;
  }
  UnlockSlot();
  NKDbgPrintfW(TEXT("[Quillon]: EndEvent(), [Stop event monitoring]."));
  NKDbgPrintfW(TEXT("[Quillon]: EndEvent() [---]"));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE CQuillonLink::WaitEvent_QWERTY(DWORD* pError, DWORD* pSlideOut) {
  if (pError == NULL || pSlideOut == NULL) return E_INVALIDARG;
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY() [+++]"));
  *pError = 0;
  *pSlideOut = 0;

  NAME_BLOCK stName;
  KEY_NOTIFY_INFO stKeyNotifyInfo;
  HANDLE rghWait[2] = {NULL, NULL};  // [0] key event, [1] stop event: copies, never closed
  DWORD dwEventData = 0;
  memset(&stName, 0, sizeof(stName));
  memset(&stKeyNotifyInfo, 0, sizeof(stKeyNotifyInfo));
  stKeyNotifyInfo.dwNotifyId = KEY_NOTIFY_ID;
  stKeyNotifyInfo.bKeyCode = KEY_NOTIFY_KEYCODE;
  stKeyNotifyInfo.dwEnable = 1;
  stKeyNotifyInfo.dwKeyFlags = KEY_NOTIFY_FLAGS;

  StringCchPrintfW(stName.szName, ZV_TEXT_CCH, TEXT("GetFromKeyEvent_%d"), KEY_NOTIFY_ID);
  NKDbgPrintfW(TEXT("%s"), stName.szName);

  stKeyNotifyInfo.hGetFromKeyEvent =
      HandleToField32(CreateEventW(NULL, FALSE /* auto reset */, FALSE /* non-signalled */, stName.szName));
  DWORD dwErr = GetLastError();
  LockSlot();
  rghWait[1] = g_hStopQuillon;
  UnlockSlot();
  if (stKeyNotifyInfo.hGetFromKeyEvent == 0 || rghWait[1] == NULL) {
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [hGetFromKeyEvent | g_hStopQuillon NULL] [dwErr = 0x%x]."), dwErr);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_FALSE;
  }
  rghWait[0] = Field32ToHandle(stKeyNotifyInfo.hGetFromKeyEvent);
  QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [hGetFromKeyEvent = 0x%x] [g_hStopQuillon = 0x%x]."),
         stKeyNotifyInfo.hGetFromKeyEvent, HandleToField32(rghWait[1]));

  // Register the key event with the keypad driver; the registration outlives
  // the device handle.
  HANDLE hKeypad = OpenDriver(KBD_DEVICE_NAME, MONITOR_SHARE_MODE);
  if (!IsOpenHandle(hKeypad)) {
    dwErr = GetLastError();
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Registration] CreateFile(KBD1:) fail, [last error = %ld]."),
           dwErr);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_FALSE;
  }
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Registration] [DeviceIoControl]."));
  BOOL bRet = DeviceIoControl(hKeypad, IOCTL_KEYPAD_NOTIFY_ENABLE,        // the device and the request
                              &stKeyNotifyInfo, sizeof(stKeyNotifyInfo),  // in: the registration
                              NULL, 0,                                    // no output
                              NULL,                                       // no byte count
                              NULL);                                      // no overlapped structure
  dwErr = GetLastError();
  if (!bRet) {
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Registration] IOCTL(IOCTL_KEYPAD_NOTIFY_ENABLE) [return %d], "
                "[last error = %ld]."),
           bRet, dwErr);
    CloseHandle(hKeypad);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_FALSE;
  }
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Registration], Success."));
  CloseHandle(hKeypad);

  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), Wait for event."));
  DWORD dwRet = WaitForMultipleObjects(2, rghWait, FALSE /* any */, INFINITE);
  dwErr = GetLastError();

  if (dwRet == WAIT_OBJECT_0 + 1) {
    // A stop: the waiter that observes it consumes it. The result of the
    // reset is not examined; the event is closed next anyway.
    LockSlot();
    if (g_hStopQuillon != NULL) EventModify(g_hStopQuillon, EVENT_RESET);
    UnlockSlot();
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_OK;
  }
  if (dwRet != WAIT_OBJECT_0) {
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [WaitForMultipleObjects() Failed] [dwErr = 0x%x]."), dwErr);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_FALSE;
  }

  // A key notice; the auto-reset key event was consumed by the wait.
  QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [dwRet = 0x%x]."), dwRet);
  HANDLE hUtility = OpenDriver(ZVU_DEVICE_NAME, MONITOR_SHARE_MODE);
  if (!IsOpenHandle(hUtility)) {
    dwErr = GetLastError();
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] CreateFile(ZVU0:) fail, [last error = %ld]."), dwErr);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_AFTER_NOTICE_LINE, KEY_CLOSED_AFTER_NOTICE_LINE);
    return S_FALSE;
  }
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [DeviceIoControl]."));
  bRet = DeviceIoControl(hUtility, IOCTL_ZVU_GETEVENTDATA,   // the device and the request
                         &stName, sizeof(stName),            // in: the whole name block
                         &dwEventData, sizeof(dwEventData),  // out: event-data word
                         NULL,                               // no byte count
                         NULL);                              // no overlapped structure
  dwErr = GetLastError();
  if (!bRet) {
    *pError = 1;
    QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] IOCTL(IOCTL_ZVU_GETEVENTDATA) [return %d], [last error "
                "= %ld]."),
           bRet, dwErr);
    CloseHandle(hUtility);
    ReleaseMonitor(stKeyNotifyInfo, rghWait, STOP_CLOSED_LINE, KEY_CLOSED_LINE);
    return S_FALSE;
  }
  if ((dwEventData & ZVU_EVENTDATA_SLIDE_OUT) != 0) *pSlideOut = 1;
  QlLine(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [iIsQWERTYSlideOut = %d] {0: In, 1: Out}."), *pSlideOut);
  CloseHandle(hUtility);
  CloseHandle(Field32ToHandle(stKeyNotifyInfo.hGetFromKeyEvent));
  stKeyNotifyInfo.hGetFromKeyEvent = 0;
  rghWait[0] = NULL;
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [stKeyNotifyInfo.hGetFromKeyEvent], Close event"));
  // The stop event stays in the slot for the next call.
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY() [---]"));
  return S_OK;
}
