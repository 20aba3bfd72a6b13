// The one platform header of the two COM servers.
//
// Every deliverable source includes this header and nothing else of the
// platform. On a Windows CE device build (UNDER_CE) it brings in the SDK's own
// headers and nothing of platform/ is compiled. Everywhere else it declares
// libceplatform, the stand-in for the CE core library, with the platform's
// names, signatures, sizes, values and interface slot orders; on Windows too,
// where the servers must reach the stand-in's devices, not the system's.
// A Windows program that is a COM client of the servers (and calls nothing of
// the stand-in) defines CEPLATFORM_WINDOWS_COM and gets the compiler's own
// Windows and COM headers instead. Keep the switch here and nowhere else.
//
// What the servers see of this header is C++03, the language of the
// handset's compiler; the rest of the stand-in and its hosts are C++20.
//
// CriticalSectionObject(cs) is the kernel object behind a critical section,
// non-null exactly while the section is initialised: CE's hCrit field.
#ifndef CEPLATFORM_H
#define CEPLATFORM_H

#if defined(UNDER_CE)

#include <objbase.h>
#include <windows.h>
#if defined(CEPLATFORM_DESKTOP_SDK)
// A desktop Windows SDK in place of the CE SDK, to prove the servers against
// the platform's own declarations: the shim beside this header supplies the
// few CE pieces a desktop SDK lacks.
#include "ceplatform_desktop.h"
#else
#include <pkfuncs.h>
#define CriticalSectionObject(cs) ((cs).hCrit)
#endif
#include <strsafe.h>

#elif defined(_WIN32) && defined(CEPLATFORM_WINDOWS_COM)

#include <objbase.h>
#include <windows.h>

#else  // the stand-in

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
// On Windows the stand-in's functions carry a prefix in the binaries, so that
// they never meet the system's functions of the same names (which the C and
// C++ runtimes linked into each DLL call).
#define CreateFileW ceCreateFileW
#define DeviceIoControl ceDeviceIoControl
#define CloseHandle ceCloseHandle
#define GetLastError ceGetLastError
#define SetLastError ceSetLastError
#define CreateEventW ceCreateEventW
#define EventModify ceEventModify
#define WaitForSingleObject ceWaitForSingleObject
#define WaitForMultipleObjects ceWaitForMultipleObjects
#define Sleep ceSleep
#define InitializeCriticalSection ceInitializeCriticalSection
#define EnterCriticalSection ceEnterCriticalSection
#define LeaveCriticalSection ceLeaveCriticalSection
#define DeleteCriticalSection ceDeleteCriticalSection
#define InterlockedIncrement ceInterlockedIncrement
#define InterlockedDecrement ceInterlockedDecrement
#define InterlockedExchange ceInterlockedExchange
#define InterlockedCompareExchange ceInterlockedCompareExchange
#define NKDbgPrintfW ceNKDbgPrintfW
#define StringCchPrintfW ceStringCchPrintfW
#define StringCchVPrintfW ceStringCchVPrintfW
#define StringCchCopyW ceStringCchCopyW
#define StringCchCopyNW ceStringCchCopyNW
#define IID_IUnknown ceIID_IUnknown
#define IID_IClassFactory ceIID_IClassFactory
#define CoGetClassObject ceCoGetClassObject
#define CoCreateInstance ceCoCreateInstance
#define CoFreeUnusedLibraries ceCoFreeUnusedLibraries
#endif

#if defined(_WIN32) && defined(CEPLATFORM_BUILDING)
#define CEPLATFORM_API __declspec(dllexport)
#elif defined(_WIN32)
#define CEPLATFORM_API __declspec(dllimport)
#elif defined(CEPLATFORM_BUILDING)
#define CEPLATFORM_API __attribute__((visibility("default")))
#else
#define CEPLATFORM_API
#endif

// 64-bit Windows and ARM Linux have one calling convention; the platform's
// own names are kept for the reader.
#define WINAPI
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
// An exported COM entry point: a .def file exports it on Windows, its
// visibility elsewhere.
#if defined(_WIN32)
#define STDAPI extern "C" HRESULT STDAPICALLTYPE
#else
#define STDAPI extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef int32_t HRESULT;
typedef uint32_t UINT;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef BYTE* PBYTE;
typedef HANDLE HINSTANCE;

// A UTF-16 code unit on every target. The stand-in and its hosts use
// char16_t even on Windows, where it has the size and encoding of the SDK's
// wchar_t, so that one text type serves every build of them. C++03 has no
// 16-bit character type of its own: there, as on the handset, WCHAR is
// wchar_t, and the servers are built with a 16-bit wchar_t (-fshort-wchar off
// Windows). The two are one type to the machine: the platform's functions
// have C linkage, and every record holds the same 16-bit units.
#if __cplusplus >= 201103L
typedef char16_t WCHAR;
#define TEXT(s) u##s
#else
#if defined(__SIZEOF_WCHAR_T__) && __SIZEOF_WCHAR_T__ != 2
// Said once here, rather than by every record layout check that would fail.
#error "the servers need the handset's 16-bit wchar_t: build them with -fshort-wchar"
#endif
typedef wchar_t WCHAR;
#define TEXT(s) L##s
#endif
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;

#define TRUE 1
#define FALSE 0

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef char ceplatform_guid_is_16_bytes[sizeof(GUID) == 16 ? 1 : -1];

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// The CE layout. hCrit is the kernel object behind the section: non-zero
// exactly while the section is initialised.
struct CRITICAL_SECTION {
  LONG LockCount;
  HANDLE OwnerThread;
  HANDLE hCrit;
  DWORD needtrap;
  DWORD dwContentions;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
#define CriticalSectionObject(cs) ((cs).hCrit)

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// HRESULT values.
#define S_OK (static_cast<HRESULT>(0x00000000L))
#define S_FALSE (static_cast<HRESULT>(0x00000001L))
#define E_NOTIMPL (static_cast<HRESULT>(0x80004001L))
#define E_NOINTERFACE (static_cast<HRESULT>(0x80004002L))
#define E_POINTER (static_cast<HRESULT>(0x80004003L))
#define E_FAIL (static_cast<HRESULT>(0x80004005L))
#define E_INVALIDARG (static_cast<HRESULT>(0x80070057L))
#define E_OUTOFMEMORY (static_cast<HRESULT>(0x8007000EL))
#define CLASS_E_NOAGGREGATION (static_cast<HRESULT>(0x80040110L))
#define CLASS_E_CLASSNOTAVAILABLE (static_cast<HRESULT>(0x80040111L))
#define REGDB_E_READREGDB (static_cast<HRESULT>(0x80040150L))
#define REGDB_E_CLASSNOTREG (static_cast<HRESULT>(0x80040154L))
#define CO_E_DLLNOTFOUND (static_cast<HRESULT>(0x800401F8L))
#define CO_E_ERRORINDLL (static_cast<HRESULT>(0x800401F9L))
#define STRSAFE_E_INSUFFICIENT_BUFFER (static_cast<HRESULT>(0x8007007AL))
#define STRSAFE_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80070057L))
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Last-error codes.
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NOT_SUPPORTED 50
#define ERROR_DEV_NOT_EXIST 55
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_ALREADY_EXISTS 183
#define ERROR_NOT_READY 21
#define ERROR_NOT_OWNER 288
#define ERROR_NOT_FOUND 1168
#define ERROR_DATATYPE_MISMATCH 1629

// CreateFileW.
#define GENERIC_READ 0x80000000U
#define GENERIC_WRITE 0x40000000U
#define FILE_SHARE_READ 0x00000001U
#define FILE_SHARE_WRITE 0x00000002U
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4

// Control codes.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2
#define FILE_DEVICE_KEYBOARD 0x0000000B
#define CTL_CODE(DeviceType, Function, Method, Access)                                                                 \
  ((static_cast<DWORD>(DeviceType) << 16) | (static_cast<DWORD>(Access) << 14) | (static_cast<DWORD>(Function) << 2) | \
   static_cast<DWORD>(Method))

// Events and waits.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3
#define INFINITE 0xFFFFFFFFU
#define WAIT_OBJECT_0 0x00000000U
#define WAIT_ABANDONED 0x00000080U
#define WAIT_TIMEOUT 0x00000102U
#define WAIT_FAILED 0xFFFFFFFFU
#define MAXIMUM_WAIT_OBJECTS 64

// COM base interfaces: slot order is the platform's.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IUnknown* LPUNKNOWN;

// Class contexts of CoGetClassObject and CoCreateInstance. The stand-in
// makes in-process servers only.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
struct COSERVERINFO;  // a remote machine: never given for an in-process server

extern "C" {

CEPLATFORM_API extern const IID IID_IUnknown;
CEPLATFORM_API extern const IID IID_IClassFactory;

// Stream devices.
CEPLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
CEPLATFORM_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                           DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                           LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
CEPLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);

// Per-thread last error.
CEPLATFORM_API DWORD WINAPI GetLastError(void);
CEPLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// Events and waits.
CEPLATFORM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                                          BOOL bInitialState, LPCWSTR lpName);
CEPLATFORM_API BOOL WINAPI EventModify(HANDLE hEvent, DWORD func);
CEPLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
CEPLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL fWaitAll,
                                                   DWORD dwMilliseconds);
CEPLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds);

// Critical sections (recursive, as on the platform).
CEPLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpcs);
CEPLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpcs);
CEPLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpcs);
CEPLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpcs);

// Interlocked operations; each returns the resulting (or, for the exchanges,
// the previous) value.
CEPLATFORM_API LONG WINAPI InterlockedIncrement(LONG volatile* lpAddend);
CEPLATFORM_API LONG WINAPI InterlockedDecrement(LONG volatile* lpAddend);
CEPLATFORM_API LONG WINAPI InterlockedExchange(LONG volatile* Target, LONG Value);
CEPLATFORM_API LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);

// Kernel debug output. Conversions: %s UTF-16 text, %S narrow text, %c, %d %i
// %u %x %X with the h, l (the platform's 32-bit LONG) and ll/I64 sizes, flags
// '-' and '0', a width and, for text, a precision (digits or '*'), and %%.
// Anything else is printed as it stands. One call hands one message to the
// debug sink.
CEPLATFORM_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

// Bounded formatting into a caller's buffer of cchDest units, with the
// conversions of NKDbgPrintfW. Never writes past the buffer and always
// terminates; STRSAFE_E_INSUFFICIENT_BUFFER when the text was cut.
CEPLATFORM_API HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
// The same with the arguments of a caller's own variadic function.
CEPLATFORM_API HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList);

// Bounded copies: at most cchDest - 1 units and a terminator. The N form reads
// no more than cchToCopy units of the source, so it may be given text that is
// not terminated within that bound.
CEPLATFORM_API HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
CEPLATFORM_API HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy);

// In-process servers by class identifier. The class key
// HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 names the module; it is loaded
// once and kept until CoFreeUnusedLibraries finds its DllCanUnloadNow S_OK
// (a caller that keeps a factory from CoGetClassObject locks the server).
// REGDB_E_CLASSNOTREG when the key or its default value is missing or the
// context holds no CLSCTX_INPROC_SERVER, REGDB_E_READREGDB when no registry
// can be read, CO_E_DLLNOTFOUND when the module does not load,
// CO_E_ERRORINDLL when it is no server; otherwise the server's own answer.
// Both clear *ppv first. The stand-in's side is in ceplatform_inproc.h.
CEPLATFORM_API HRESULT STDAPICALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                                                       REFIID riid, LPVOID* ppv);
CEPLATFORM_API HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                                       REFIID riid, LPVOID* ppv);
CEPLATFORM_API void STDAPICALLTYPE CoFreeUnusedLibraries(void);

}  // extern "C"

#endif  // UNDER_CE

#endif  // CEPLATFORM_H
