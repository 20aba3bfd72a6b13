// A stand-in for the Windows CE 7 SDK's windows.h, for the Visual C++-mode
// build of the servers (platform/ce7/CMakeLists.txt) and nothing else.
//
// Written by us from the platform's documented interface: the types, values,
// layouts and declarations the servers and the runtime beside them use, with
// the CE SDK's names and the core library's (coredll.dll) calling convention,
// and nothing more. No SDK header was copied. Every function declared here
// without a body is one that coredll.dll exports by name
// (platform/ce7/coredll.def); a call of anything else does not link.
//
// The same header serves the x86-64 twin of this build, which runs under
// Wine: there the pointer-sized types are 64 bits, as the SDK's are for a
// 64-bit target.
#ifndef CE7_WINDOWS_H
#define CE7_WINDOWS_H

#if !defined(_MSC_VER)
#error "this windows.h is the handset SDK's stand-in, for a Visual C++-compatible compiler only"
#endif

#include <stddef.h>

// Calling conventions: the core library's functions and COM methods use the
// platform's standard convention, which on ARM and x86-64 is the one
// convention there is.
#define WINAPI __stdcall
#define STDMETHODCALLTYPE __stdcall
#define STDAPICALLTYPE __stdcall
#define EXTERN_C extern "C"
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE

#ifndef NULL
#define NULL 0
#endif
#define TRUE 1
#define FALSE 0

typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef long LONG;
typedef unsigned long ULONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef LONG HRESULT;
#if defined(_WIN64)
// The SDK's __int64 types, spelt through stddef.h: C++03 has no 64-bit
// integer type of its own, and -pedantic refuses the keyword.
typedef ptrdiff_t LONG_PTR;
typedef size_t ULONG_PTR;
#else
typedef long LONG_PTR;
typedef unsigned long ULONG_PTR;
#endif
typedef ULONG_PTR SIZE_T;

typedef void* HANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HLOCAL;
typedef void* LPVOID;
typedef DWORD* LPDWORD;

// The platform's text unit is the compiler's 16-bit wchar_t.
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
#define TEXT(s) L##s

typedef char ce7_wchar_is_16_bits[sizeof(WCHAR) == 2 ? 1 : -1];
typedef char ce7_long_is_32_bits[sizeof(LONG) == 4 ? 1 : -1];
typedef char ce7_ulong_ptr_holds_a_pointer[sizeof(ULONG_PTR) == sizeof(void*) ? 1 : -1];

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// HRESULT values the servers return.
#define S_OK ((HRESULT)0x00000000L)
#define S_FALSE ((HRESULT)0x00000001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)

// CreateFileW.
#define GENERIC_READ (0x80000000L)
#define GENERIC_WRITE (0x40000000L)
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define OPEN_EXISTING 3

// Control codes (the SDK's winioctl.h, which windows.h brings in on CE).
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
#define FILE_DEVICE_KEYBOARD 0x0000000b
#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

// Events and waits.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3
#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)

// LocalAlloc.
#define LMEM_FIXED 0x0000

// Never given by the servers, which pass null: CE has no security
// attributes to set, and its stream devices take no overlapped I/O.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// The CE layout of a critical section. hCrit, the kernel object behind it,
// is non-zero exactly while the section is initialised; the platform header
// reads it as CriticalSectionObject.
struct CRITICAL_SECTION {
  LONG LockCount;
  HANDLE OwnerThread;
  HANDLE hCrit;
  DWORD needtrap;
  DWORD dwContentions;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

extern "C" {

// Stream devices.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
BOOL WINAPI CloseHandle(HANDLE hObject);

// The calling thread's last error.
DWORD WINAPI GetLastError(void);

// Events and waits. CE has one kernel call for the three changes of an
// event's state; SetEvent, ResetEvent and PulseEvent are written on it.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
BOOL WINAPI EventModify(HANDLE hEvent, DWORD func);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL fWaitAll, DWORD dwMilliseconds);
void WINAPI Sleep(DWORD dwMilliseconds);

// Critical sections (recursive).
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Interlocked operations: the core library's functions, not compiler
// intrinsics. Each returns the resulting value, the exchanges the previous
// one.
LONG WINAPI InterlockedIncrement(LONG volatile* lpAddend);
LONG WINAPI InterlockedDecrement(LONG volatile* lpAddend);
LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);

// The local heap, for the runtime's operator new and delete. The size is
// SIZE_T as the SDK has it: the same 32 bits as UINT on the handset, and the
// full register the x86-64 twin's system function reads.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

}  // extern "C"

inline BOOL SetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_SET); }
inline BOOL ResetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_RESET); }
inline BOOL PulseEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_PULSE); }

#endif  // CE7_WINDOWS_H
