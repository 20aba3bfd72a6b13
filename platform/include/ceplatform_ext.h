// What libceplatform offers beyond the CE core library: the device manager
// that stream drivers register with, the debug sink, the verifier and fault
// injection, and (ceplatform_text.h) its text conversions. Included by the
// simulated handset, the host and the tests; never by the deliverables,
// which know only the platform's own functions. The hooks that only tests,
// fuzzers and benchmarks use are in ceplatform_test.h.
#ifndef CEPLATFORM_EXT_H
#define CEPLATFORM_EXT_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ceplatform.h"
#include "ceplatform_c.h"
#include "ceplatform_text.h"

namespace ceplat {

// A stream driver, shaped after the CE stream interface: Open returns a
// non-zero open context or 0 after setting the last error; IOControl returns
// TRUE or FALSE after setting the last error; Close ends the open context.
// The device manager holds no lock of its own while any of these runs, so a
// driver may be entered by several threads at once.
class StreamDriver {
 public:
  virtual ~StreamDriver() = default;
  virtual ULONG_PTR Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition,
                         DWORD dwFlagsAndAttributes) = 0;
  virtual BOOL IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut,
                         DWORD dwLenOut, DWORD* pdwActualOut) = 0;
  virtual void Close(ULONG_PTR hOpenContext) = 0;
};

// Registers a driver under an exact device name ("\ZVR0:" and "ZVR0:" are two
// names). False when the name is taken.
CEPLATFORM_API bool RegisterStreamDriver(WStringView name, std::shared_ptr<StreamDriver> driver);
// Removes the name: later opens fail; handles already open keep their driver.
CEPLATFORM_API bool DeregisterStreamDriver(WStringView name);

// For drivers that keep a caller's event beyond the request that handed it
// over: a new handle to the same event (null, with ERROR_INVALID_HANDLE, for a
// handle that is not a live event), and the name it was created with.
CEPLATFORM_API HANDLE DuplicateEventHandle(HANDLE hEvent);
CEPLATFORM_API bool GetEventName(HANDLE hEvent, WString& name);
// Ends the event for a driver that goes away while its callers still wait
// on the events they gave it: every wait on it, running or later, fails
// (WAIT_FAILED, ERROR_INVALID_HANDLE) through any handle to it, as a wait on
// a handle closed under it would; its name is free at once for a new event.
// False for a handle that is not a live event; `pEnded`, when given,
// receives the number of waits that were running.
CEPLATFORM_API bool EndEventWaits(HANDLE hEvent, unsigned* pEnded = nullptr);
// Makes every named event unreachable by its name: a later CreateEventW of
// the name makes a new event. For a host ending a session, so that an event
// a closed module left open (and the verifier still counts) is never found
// by the next. Handles already open keep their events.
CEPLATFORM_API void ForgetEventNames();

// Debug sink: receives every NKDbgPrintfW message, once per call, from any
// thread. An empty function restores the default sink (UTF-8 on stderr).
using DebugSinkFn = void (*)(void* pContext, const WCHAR* pszText, size_t cchText);
CEPLATFORM_API void SetDebugSink(DebugSinkFn pfn, void* pContext);
// Debug taps: each receives every message too, on the writing thread and
// before the sink, whichever sink is installed, with the address the
// NKDbgPrintfW call returns to (which module wrote it). A tap stays for the
// life of the process and must never block its writer. False when all eight
// slots are taken.
using DebugTapFn = void (*)(void* pContext, const WCHAR* pszText, size_t cchText, const void* pCaller);
CEPLATFORM_API bool AddDebugTap(DebugTapFn pfn, void* pContext);

// Formats with the conversions of NKDbgPrintfW into a growing string.
CEPLATFORM_API WString FormatW(const WCHAR* pszFormat, ...);

// The verifier's view of the process.
struct VerifierCounts {
  size_t openDevices = 0;
  size_t openEvents = 0;
  size_t openCriticalSections = 0;
  size_t doubleCloses = 0;       // a handle closed after it was closed
  size_t closedHandleUses = 0;   // a closed handle passed to any other call
  size_t invalidHandleUses = 0;  // a value that was never a handle
  size_t criticalSectionMisuses = 0;

  size_t OpenHandles() const { return openDevices + openEvents + openCriticalSections; }
  size_t Violations() const { return doubleCloses + closedHandleUses + invalidHandleUses + criticalSectionMisuses; }
};
CEPLATFORM_API VerifierCounts GetVerifierCounts();

// Fault injection. Each call of an injectable platform function (CreateFileW,
// DeviceIoControl, CreateEventW, EventModify, WaitForSingleObject,
// WaitForMultipleObjects) counts one step. FailCall makes the calls of the
// named function (or of any of them, for "*") that come after `skip` matching
// calls fail, `count` times, with the given last error. The failing call does
// nothing else: no driver is entered, no object is made.
CEPLATFORM_API void FailCall(const char* function, DWORD dwLastError, unsigned count = 1, unsigned skip = 0);
// As FailCall for CreateFileW, but the failing open returns null instead of
// INVALID_HANDLE_VALUE, as some drivers' opens do.
CEPLATFORM_API void FailOpenWithNull(DWORD dwLastError, unsigned count = 1, unsigned skip = 0);
CEPLATFORM_API void ClearFaults();

// A wait with no time limit (WaitForSingleObject, WaitForMultipleObjects with
// INFINITE) that is still blocked after this many milliseconds ends the
// program with a message naming it: for test programs and the hosts they run,
// so that a hang fails at once. 0, the default, is no limit; the environment variable
// CEPLATFORM_WAIT_LIMIT_MS sets it at load.
CEPLATFORM_API void LimitInfiniteWaits(DWORD dwMilliseconds);

}  // namespace ceplat

#endif  // CEPLATFORM_EXT_H
