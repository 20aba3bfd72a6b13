// A Windows console program that uses both servers as the platform does:
// registration entries outside the libraries, CoCreateInstance, every method,
// the platform's refusals, and CoFreeUnusedLibrariesEx asking DllCanUnloadNow;
// then the handset's locked saves on the system's files. It runs under Wine
// on the simulated handset, with its DLLs beside it.
//
// With --no-devices it drives servers built against the Windows SDK itself
// (the platform header's UNDER_CE branch and its desktop shim): they run on
// the real kernel32 and ole32, where no maker's driver exists, so every
// method takes its no-device path. Their debug lines are caught as the
// debugger would see them.
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ceplatform_c.h"
#include "handset.h"
#include "hivegate.h"
#include "quillonlink.h"

namespace {

// Plain integers are enough because Check runs on the main thread alone. The waiting thread stores
// its results, and they are checked after the join.
int g_passed = 0, g_failed = 0;

// Counts a result and prints it without ending the run, so callers that need a pointer must test
// it themselves afterwards. The detail is printed on failure only.
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) {
    ++g_passed;
    std::printf("[ PASS ] %s\n", what);
  } else {
    ++g_failed;
    std::printf("[ FAIL ] %s %s\n", what, detail.c_str());
  }
}

std::string Hex(long value) {
  char buf[16];
  // The cast keeps a negative HRESULT to its eight hex digits: E_FAIL prints as 0x80004005. With
  // the prefix and terminator that is 11 characters, within the 16 available.
  std::snprintf(buf, sizeof(buf), "0x%08lX", static_cast<unsigned long>(value));
  return buf;
}

// Debug lines caught so far, filled by Collect or by CatchDebugPrint according to the mode and
// emptied by TakeLines. All three hold g_linesLock, since a line can come from a thread other than
// the main one.
std::vector<std::wstring> g_lines;
CRITICAL_SECTION g_linesLock;

void Collect(void*, const uint16_t* text, size_t length) {
  EnterCriticalSection(&g_linesLock);
  // wchar_t is 16 bits wide on Windows, so the cast keeps the units as they are. The string is a
  // copy and does not depend on the sender's buffer after the return.
  g_lines.emplace_back(reinterpret_cast<const wchar_t*>(text), length);
  LeaveCriticalSection(&g_linesLock);
}

// OutputDebugStringW ends in the narrow debug-print exception, which a
// vectored handler sees first; the text is ASCII, so the narrow form is exact.
LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* pInfo) {
  const EXCEPTION_RECORD* record = pInfo->ExceptionRecord;
  // The exception carries the length in its first parameter and the text's address in the second,
  // so both must be present before they are read. Other exceptions pass through untouched.
  if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
    const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    size_t length = record->ExceptionInformation[0];
    // The reported length counts the terminator: "abc" arrives as 4 and is stored as 3 characters.
    // Without this step the exact comparisons of lines would fail.
    if (length > 0 && text[length - 1] == 0) --length;
    std::wstring line(text, text + length);
    EnterCriticalSection(&g_linesLock);
    g_lines.push_back(line);
    LeaveCriticalSection(&g_linesLock);
  }
  // The handler just listens. Letting the search go on leaves the exception to OutputDebugString's
  // own handler, which then ends the call normally.
  return EXCEPTION_CONTINUE_SEARCH;
}

bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
  // A text shorter than the prefix compares unequal, so no length test is needed here.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::wstring& text, const std::wstring& suffix) {
  // The length test must come first: the sizes are unsigned, and for a shorter text the
  // subtraction would wrap to a huge position, on which compare throws.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Hands over the lines gathered so far and leaves the list empty. Called with its result ignored,
// it discards earlier output so that the next call's lines can be counted.
std::vector<std::wstring> TakeLines() {
  EnterCriticalSection(&g_linesLock);
  std::vector<std::wstring> lines;
  lines.swap(g_lines);
  LeaveCriticalSection(&g_linesLock);
  return lines;
}

std::wstring Directory() {
  wchar_t path[MAX_PATH];
  // A null module means the running program, so this is the client's own folder and not the
  // current directory.
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  // The separator stays at the end, so a file name can be appended directly. If none were found,
  // npos + 1 wraps to 0 and the result is empty.
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

std::wstring ClsidText(REFCLSID clsid) {
  wchar_t text[64];
  // A GUID in braces takes 38 characters and a terminator, so 64 is ample.
  StringFromGUID2(clsid, text, 64);
  return text;
}

// What an installer does, outside the libraries: the class under
// HKEY_CLASSES_ROOT\CLSID with its in-process server and threading model.
bool Register(REFCLSID clsid, const std::wstring& dll) {
  std::wstring key = L"CLSID\\" + ClsidText(clsid) + L"\\InprocServer32";
  HKEY hKey;
  // This call creates missing keys along the path and opens those that exist, so a repeated run
  // overwrites the earlier entries.
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr) !=
      ERROR_SUCCESS)
    return false;
  // A full path makes COM load the DLL beside this program instead of searching for one by name.
  std::wstring path = Directory() + dll;
  // "Both" lets COM create the object directly in the multithreaded apartment that the program
  // enters, so the sessions hold plain pointers with no proxy between.
  const wchar_t model[] = L"Both";
  // The null name sets the key's default value, where COM looks for the server's path. Sizes are
  // in bytes and include the terminator, for the path as for the model.
  bool ok = RegSetValueExW(hKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
            RegSetValueExW(hKey, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof(model)) ==
                ERROR_SUCCESS;
  RegCloseKey(hKey);
  return ok;
}

// GetModuleHandleW adds no reference, so asking does not itself keep the library loaded.
bool Loaded(const wchar_t* dll) { return GetModuleHandleW(dll) != nullptr; }

// Asks the COM runtime to unload what it can, a few times: it may wait for a
// second call before it frees a library.
void FreeUnused() {
  for (int i = 0; i < 3; ++i) {
    // The first zero asks for no delay before unloading, as the checks that follow expect the
    // library to be gone within a few calls.
    CoFreeUnusedLibrariesEx(0, 0);
    Sleep(10);
  }
}

// A QuillonLink object from COM; null (and a failed check) when there is none.
IQuillonLink* NewQuillonLink() {
  // Starts null so that a failed creation hands null to the caller. A returned pointer carries one
  // reference, which EndQuillonLink gives up.
  IQuillonLink* link = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink,
                                reinterpret_cast<void**>(&link));
  Check(hr == S_OK && link != nullptr, "CoCreateInstance(CLSID_QuillonLink, IID_IQuillonLink)", Hex(hr));
  return link;
}

// The object answers no other interface, and goes with its last Release.
void EndQuillonLink(IQuillonLink* link) {
  // A junk value that is not null, so that finding null afterwards proves the refusal cleared the
  // pointer.
  void* pv = reinterpret_cast<void*>(1);
  HRESULT hr = link->QueryInterface(IID_IClassFactory, &pv);
  Check(hr == E_NOINTERFACE && pv == nullptr, "the object refuses IClassFactory", Hex(hr));
  // A count of 0 also shows that none of the session's calls, the refused QueryInterface included,
  // left a reference behind.
  Check(link->Release() == 0, "the last Release destroys the object");
}

// A Hivegate object from COM, checked to refuse registry calls before its
// first Initialize; null (and a failed check) when there is none.
IHivegate* NewHivegate() {
  IHivegate* gate = nullptr;
  HRESULT hr =
      CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, reinterpret_cast<void**>(&gate));
  Check(hr == S_OK && gate != nullptr, "CoCreateInstance(CLSID_Hivegate, IID_IHivegate)", Hex(hr));
  if (gate == nullptr) return nullptr;
  // Different presets, so that a write to either variable would be noticed.
  DWORD dwValue = 5, dwResult = 6;
  // Both values must survive: a closed registry method returns E_FAIL and writes neither the value
  // nor the result.
  hr = gate->RegistryGetDword(2, L"Software\\Zorvane\\APP_CUST", L"DeviceType", &dwValue, &dwResult);
  Check(hr == E_FAIL && dwValue == 5 && dwResult == 6, "a registry method before Initialize fails, touching nothing");
  return gate;
}

void QuillonLinkSession() {
  IQuillonLink* link = NewQuillonLink();
  if (link == nullptr) return;
  HRESULT hr;

  // Presets of 7, so the two values of 1 must have been written by the calls.
  DWORD dwResult = 7, dwEnable = 7;
  link->SetSensor(3, 1, &dwResult);
  link->GetSensor(3, &dwEnable, &dwResult);
  Check(dwResult == 1 && dwEnable == 1, "SetSensor then GetSensor");

  DWORD dwError = 9;
  DEVICE_INFO info = {0, 0, 0, 0};
  hr = link->IOCTL_RegRead_DeviceInfo(&dwError, &info);
  Check(hr == S_OK && dwError == 0 && info.dwDeviceType == 3 && info.dwCustomerType == 1 && info.dwHasKeyboard == 1 &&
            info.dwHasDualSpeaker == 1,
        "IOCTL_RegRead_DeviceInfo");
  DWORD dwValue = 9;
  hr = link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
  Check(hr == S_OK && dwValue == 0, "IOCTL_RegRead_QWERTYSlide");

  // Drops the lines of the calls above, so that exactly one line is expected from DebugOutput.
  TakeLines();
  // The percent signs would change or read missing arguments if the text were used as a format
  // string.
  link->DebugOutput(L"100% %s");
  std::vector<std::wstring> lines = TakeLines();
  Check(lines.size() == 1 && lines[0] == L"100% %s", "DebugOutput writes the text as it stands");

  // The monitor on a thread of its own.
  hr = link->StartEvent(&dwError);
  Check(hr == S_OK, "StartEvent", Hex(hr));
  DWORD dwSlide[2] = {9, 9};
  HRESULT waits[2] = {E_FAIL, E_FAIL};
  // Two waits in a row: the first is to end through a key event, the second through EndEvent. The
  // lambda writes to locals of this function by reference, so they are read after the join and not
  // before.
  std::thread waiter([&] {
    DWORD err;
    waits[0] = link->WaitEvent_QWERTY(&err, &dwSlide[0]);
    waits[1] = link->WaitEvent_QWERTY(&err, &dwSlide[1]);
  });
  while (handset_key_registrations() < 1) Sleep(1);
  // Sent once the first wait has registered for the key, since a slide before that could be
  // missed.
  handset_slide_keyboard(1);
  while (handset_key_registrations() < 2) Sleep(1);
  // The second registration shows that the waiter has finished its first call and is inside the
  // next, so EndEvent has a wait to release.
  hr = link->EndEvent(&dwError);
  waiter.join();
  Check(waits[0] == S_OK && dwSlide[0] == 1, "WaitEvent_QWERTY sees the keyboard slide out");
  // A wait ended this way returns S_OK, the same as a real key event, and reports 0 in the slide
  // value.
  Check(hr == S_OK && waits[1] == S_OK && dwSlide[1] == 0, "EndEvent releases the waiting thread");

  EndQuillonLink(link);
}

void HivegateSession() {
  IHivegate* gate = NewHivegate();
  if (gate == nullptr) return;
  DWORD dwValue = 5, dwResult = 6;
  LONG count = 0;
  // The registry methods open once the count is above 0, so this comes before the calls that
  // follow.
  gate->Initialize(&count);
  Check(count == 1, "Initialize");
  gate->RegistryGetDword(2, L"Software\\Zorvane\\APP_CUST", L"DeviceType", &dwValue, &dwResult);
  Check(dwResult == 1 && dwValue == 3, "RegistryGetDword");
  gate->RegistrySetDword(1, L"Software\\Windows", L"N", 42, &dwResult);
  gate->RegistryGetDword(1, L"Software\\Windows", L"N", &dwValue, &dwResult);
  Check(dwResult == 1 && dwValue == 42, "RegistrySetDword then RegistryGetDword");
  // Starts empty so that the comparison depends on what RegistryGetString writes.
  wchar_t text[HG_TEXT_CCH] = L"";
  gate->RegistrySetString(1, L"Software\\Windows", L"S", L"Wine", &dwResult);
  gate->RegistryGetString(1, L"Software\\Windows", L"S", text, &dwResult);
  Check(dwResult == 1 && std::wcscmp(text, L"Wine") == 0, "RegistrySetString then RegistryGetString");
  gate->Uninitialize(&count);
  Check(count == 0, "Uninitialize");

  // The calls from here on come after Uninitialize on purpose: the version and application methods
  // do not depend on the count.
  gate->QueryDriverDword(&dwValue);
  Check(dwValue == 0x00070002, "QueryDriverDword");
  wchar_t data[HG_TEXT_CCH] = L"";
  dwResult = 0;
  gate->GetVersionInfo(L"Radio", data, &dwResult);
  Check(dwResult == 1 && std::wcscmp(data, L"RADIO 7.12.2.8") == 0, "GetVersionInfo");
  // With its device gone the first open fails, which sends GetVersionInfo to the second device. An
  // error from a device that opened would not do so.
  handset_remove_device("\\ZVV0:");
  // Both outputs are reset, or the answer and the 1 left by the previous call could pass for new
  // ones.
  data[0] = 0;
  dwResult = 0;
  gate->GetVersionInfo(L"OS", data, &dwResult);
  // Put back before the check, as IsAPNeedUpdate and LaunchAP below need this device.
  handset_restore_device("\\ZVV0:");
  Check(dwResult == 1 && std::wcscmp(data, L"OS 7.0.7004") == 0, "GetVersionInfo through the fallback");
  DWORD dwExist = 9;
  gate->IsAPNeedUpdate(L"Maps", &dwExist);
  Check(dwExist == 1, "IsAPNeedUpdate");
  dwResult = 0;
  gate->LaunchAP(L"Maps", &dwResult);
  // The handset's own count confirms that the launch reached the device once, beyond what the
  // method reports.
  Check(dwResult == 1 && handset_launch_count("Maps") == 1, "LaunchAP");
  Check(gate->Release() == 0, "the last Release destroys the object");
}

// QuillonLink on the system's own platform: no utility or keypad driver.
void QuillonLinkWithoutDevices() {
  IQuillonLink* link = NewQuillonLink();
  if (link == nullptr) return;
  HRESULT hr;

  DWORD dwResult = 7, dwEnable = 7;
  link->SetSensor(3, 1, &dwResult);
  Check(dwResult == 0, "SetSensor without the utility driver: 0");
  dwResult = 7;
  // The method returns S_OK although the driver is absent. The failure shows as a result of 0, and
  // the sensor state keeps its preset 7.
  hr = link->GetSensor(3, &dwEnable, &dwResult);
  Check(hr == S_OK && dwResult == 0 && dwEnable == 7, "GetSensor without the utility driver: 0, the state untouched");

  TakeLines();
  DWORD dwError = 9;
  DEVICE_INFO info = {5, 5, 5, 5};
  hr = link->IOCTL_RegRead_DeviceInfo(&dwError, &info);
  std::vector<std::wstring> lines = TakeLines();
  // Here the failure does show in the return value: S_FALSE with an error of 1, and the fields
  // checked still hold 5.
  Check(hr == S_FALSE && dwError == 1 && info.dwDeviceType == 5 && info.dwHasDualSpeaker == 5,
        "IOCTL_RegRead_DeviceInfo without the utility driver", Hex(hr));
  // The count is tested first because both lines are indexed after it. The second is compared by
  // prefix, as the error number that follows is the system's.
  Check(lines.size() == 2 && lines[0] == L"[Quillon]: IOCTL_RegRead_DeviceInfo() [+++]" &&
            StartsWith(lines[1],
                       L"[Quillon]: IOCTL_RegRead_DeviceInfo() [DeviceType], CreateFile(ZVU0:) fail, [last error = "),
        "its lines, formatted by the SDK");
  DWORD dwValue = 9;
  hr = link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
  // The value becomes 0 on failure, unlike the structure above, which keeps its contents.
  Check(hr == S_FALSE && dwError == 1 && dwValue == 0, "IOCTL_RegRead_QWERTYSlide without the utility driver", Hex(hr));

  TakeLines();
  link->DebugOutput(L"100% %s");
  lines = TakeLines();
  Check(lines.size() == 1 && lines[0] == L"100% %s", "DebugOutput writes the text as it stands");

  // The monitor's stop event is a real named event of the system.
  dwError = 9;
  hr = link->EndEvent(&dwError);
  Check(hr == S_OK && dwError == 0, "EndEvent with no monitoring period", Hex(hr));
  DWORD dwSlide = 9;
  hr = link->WaitEvent_QWERTY(&dwError, &dwSlide);
  Check(hr == S_FALSE && dwError == 1 && dwSlide == 0, "WaitEvent_QWERTY before StartEvent fails", Hex(hr));
  hr = link->StartEvent(&dwError);
  // A second handle, opened by name. It keeps the event object alive whatever the server does with
  // its own handle, so the state can still be read after EndEvent. SYNCHRONIZE is the one right
  // that waiting needs.
  HANDLE hStop = OpenEventW(SYNCHRONIZE, FALSE, L"QuillonStopEvent");
  // A timeout of 0 polls: WAIT_TIMEOUT means not signalled, and the program never blocks here.
  Check(hr == S_OK && dwError == 0 && hStop != nullptr && WaitForSingleObject(hStop, 0) == WAIT_TIMEOUT,
        "StartEvent creates the stop event, not signalled", Hex(hr));
  hr = link->EndEvent(&dwError);
  Check(hr == S_OK && dwError == 0 && hStop != nullptr && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0,
        "EndEvent signals it through EventModify", Hex(hr));
  // The period was started and ended, but with no keypad driver the wait cannot register, so it
  // returns at once with an error instead of blocking the main thread.
  hr = link->WaitEvent_QWERTY(&dwError, &dwSlide);
  Check(hr == S_FALSE && dwError == 1 && dwSlide == 0, "WaitEvent_QWERTY without the keypad driver fails", Hex(hr));
  hr = link->EndEvent(&dwError);
  Check(hr == S_OK && dwError == 0, "the failed wait emptied the slot", Hex(hr));
  if (hStop != nullptr) CloseHandle(hStop);

  EndQuillonLink(link);
}

// Hivegate on the system's own platform: no registry or version driver.
void HivegateWithoutDevices() {
  IHivegate* gate = NewHivegate();
  if (gate == nullptr) return;
  HRESULT hr;
  DWORD dwValue = 5, dwResult = 6;
  LONG count = 0;
  gate->Initialize(&count);
  Check(count == 1, "Initialize");
  // Calls nest: each adds one to the count, and the registry methods stay open until as many
  // Uninitialize calls have been made.
  gate->Initialize(&count);
  Check(count == 2, "Initialize again");
  hr = gate->RegistryGetDword(2, L"Software\\Zorvane\\APP_CUST", L"DeviceType", &dwValue, &dwResult);
  // Compare with the E_FAIL of a closed object: once opened, a missing driver gives S_OK with a
  // result of 0, and the value is left alone.
  Check(hr == S_OK && dwResult == 0 && dwValue == 5, "RegistryGetDword without the registry driver: 0", Hex(hr));
  dwResult = 6;
  hr = gate->RegistrySetString(1, L"Software\\Windows", L"S", L"Wine", &dwResult);
  Check(hr == S_OK && dwResult == 0, "RegistrySetString without the registry driver: 0", Hex(hr));
  gate->Uninitialize(&count);
  gate->Uninitialize(&count);
  Check(count == 0, "Uninitialize twice");
  // The count is not held at 0. From -1 the next Initialize merely reaches 0, where the registry
  // methods are still closed, so an extra Uninitialize costs the caller an extra Initialize.
  gate->Uninitialize(&count);
  Check(count == -1, "an over-release counts below 0");
  gate->Initialize(&count);
  Check(count == 0, "and comes back to 0 first");
  hr = gate->RegistryGetDword(2, L"Software\\Zorvane\\APP_CUST", L"DeviceType", &dwValue, &dwResult);
  Check(hr == E_FAIL, "the registry methods are closed at 0", Hex(hr));

  dwValue = 5;
  // Works with the count at 0 and overwrites the preset 5 with 0.
  gate->QueryDriverDword(&dwValue);
  Check(dwValue == 0, "QueryDriverDword without the registry driver: 0");
  TakeLines();
  wchar_t data[HG_TEXT_CCH] = L"untouched";
  dwResult = 6;
  gate->GetVersionInfo(L"Radio", data, &dwResult);
  std::vector<std::wstring> lines = TakeLines();
  Check(dwResult == 6 && std::wcscmp(data, L"untouched") == 0, "GetVersionInfo with neither driver writes nothing");
  // Entry, key, the failed open of the first device and exit make four lines. The second device's
  // failed open adds none.
  Check(lines.size() == 4 && StartsWith(lines[0], L"[K][E][ZVR][hivegate/src/version_services.cpp][") &&
            EndsWith(lines[0], L"] ++GetVersionInfo.\r\n") &&
            StartsWith(lines[1].substr(lines[1].find(L"] ") + 2), L"GetVersionInfo, VerInfo.szSearchKey = Radio."),
        "its trace lines, formatted by the SDK (%S file, %d line, %s key)");
  // Two different outcomes follow: a device that does not open gives 0, while a null name ends the
  // call before the word is written, leaving the 9.
  DWORD dwExist = 9;
  gate->IsAPNeedUpdate(L"Maps", &dwExist);
  Check(dwExist == 0, "IsAPNeedUpdate without the version driver: 0");
  dwExist = 9;
  gate->IsAPNeedUpdate(nullptr, &dwExist);
  Check(dwExist == 9, "IsAPNeedUpdate with no application writes nothing");
  dwResult = 6;
  gate->LaunchAP(L"Maps", &dwResult);
  Check(dwResult == 0, "LaunchAP without the version driver: 0");
  Check(gate->Release() == 0, "the last Release destroys the object");
}

// Checks what COM itself does with the two servers. It has to run after the sessions, because the
// unloading checks hold only if those have released their objects.
void RefusalsAndUnloading() {
  // {00000000-1111-2222-3333-444444444444}: a class nobody registered.
  const CLSID unknown = {0x00000000, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44}};
  void* pv = reinterpret_cast<void*>(1);
  HRESULT hr = CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &pv);
  Check(hr == REGDB_E_CLASSNOTREG, "an unregistered class is refused", Hex(hr));
  pv = nullptr;
  // The class is registered this time, so the server is loaded and the refusal comes from its
  // interface check, with the pointer null.
  hr = CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, &pv);
  Check(hr == E_NOINTERFACE && pv == nullptr, "QuillonLink refuses the other server's interface", Hex(hr));

  FreeUnused();
  // This also covers the refused creation just above: an object left behind by it would keep its
  // library loaded.
  Check(!Loaded(L"QuillonLink.dll") && !Loaded(L"Hivegate.dll"), "nothing held: both servers are unloaded");

  IQuillonLink* link = nullptr;
  CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, reinterpret_cast<void**>(&link));
  // The held pointer is the single difference from the step before, so it is what must make the
  // server refuse to unload.
  FreeUnused();
  Check(link != nullptr && Loaded(L"QuillonLink.dll"), "an object held keeps its server loaded");
  if (link) link->Release();
  FreeUnused();
  Check(!Loaded(L"QuillonLink.dll"), "released: the server is unloaded");

  IClassFactory* factory = nullptr;
  hr = CoGetClassObject(CLSID_Hivegate, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                        reinterpret_cast<void**>(&factory));
  Check(hr == S_OK && factory != nullptr, "CoGetClassObject(CLSID_Hivegate)", Hex(hr));
  if (factory == nullptr) return;
  // The lock is counted by the server and not by this factory pointer, so it has to survive the
  // Release that follows.
  factory->LockServer(TRUE);
  // Given up before the check, so that the lock alone can be what keeps the library in memory.
  factory->Release();
  FreeUnused();
  Check(Loaded(L"Hivegate.dll"), "a lock keeps its server loaded");
  factory = nullptr;
  // Another factory pointer from the same loaded server can undo the lock, because the count
  // belongs to the server.
  CoGetClassObject(CLSID_Hivegate, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                   reinterpret_cast<void**>(&factory));
  if (factory) {
    // Balances the LockServer(TRUE) above. Without it the library would stay loaded and the last
    // check would fail.
    factory->LockServer(FALSE);
    factory->Release();
  }
  FreeUnused();
  Check(!Loaded(L"Hivegate.dll"), "unlocked: the server is unloaded");
}

}  // namespace

std::string FileText(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof(buf), &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files in `folder` whose names begin with `prefix`.
int CountFiles(const std::string& folder, const std::string& prefix) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((folder + "\\" + prefix + "*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do ++count;
  while (FindNextFileA(find, &found));
  FindClose(find);
  return count;
}

// The handset's locked save on the system's own files: a profile made and
// loaded again, a temporary file a killed save left behind removed by the
// next, a lock held by another holder waited for only as long as
// HANDSET_LOCK_WAIT_MS says (the save then changes nothing and leaves
// nothing behind), a read-only profile refused, and the temporary file's
// hidden attribute never passed on to the profile.
void Saves() {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string folder = std::string(temp) + "handset-saves-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(folder.c_str(), nullptr);
  std::string profile = folder + "\\phone.reg";
  std::string lockPath = folder + "\\.phone.reg.lock";
  const std::string tempPrefix = ".phone.reg.tmp-";
  char error[512] = "";

  bool ok =
      handset_start(nullptr, error, sizeof(error)) == 0 && handset_save(profile.c_str(), error, sizeof(error)) == 0;
  handset_stop();
  Check(ok && Contains(FileText(profile), "Zorvane"), "handset_save writes a new profile", error);
  ok = handset_start(profile.c_str(), error, sizeof(error)) == 0;
  Check(ok, "handset_start loads the saved profile", error);
  if (!ok) return;

  HANDLE stale = CreateFileA((folder + "\\" + tempPrefix + "1-0").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (stale != INVALID_HANDLE_VALUE) CloseHandle(stale);
  handset_set_dword(1, "Software\\Saves", "Count", 1);
  ok = handset_save(profile.c_str(), error, sizeof(error)) == 0;
  Check(ok && Contains(FileText(profile), "\"Count\"=dword:00000001"), "a change is saved into the profile", error);
  Check(CountFiles(folder, tempPrefix) == 0, "a temporary file left by a killed save is removed by the next");
  DWORD attributes = GetFileAttributesA(profile.c_str());
  Check(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_HIDDEN),
        "the profile does not take the temporary file's hidden attribute", Hex(static_cast<long>(attributes)));

  // Byte-range locks belong to the handle, so a handle of this process holds
  // the lock against the handset's own as another process's would.
  _putenv("HANDSET_LOCK_WAIT_MS=200");
  HANDLE lock = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  OVERLAPPED whole = {};
  bool held = lock != INVALID_HANDLE_VALUE && LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
  Check(held, "the lock file beside the profile can be locked", std::to_string(GetLastError()));
  handset_set_dword(1, "Software\\Saves", "Count", 2);
  DWORD began = GetTickCount();
  uint32_t code = handset_save(profile.c_str(), error, sizeof(error));
  DWORD waited = GetTickCount() - began;
  Check(code != 0 && Contains(error, "another process has held its lock") && Contains(error, "200 ms"),
        "a save waits for a held lock only as long as HANDSET_LOCK_WAIT_MS says", error);
  Check(waited >= 150, "the save waited for the lock before it gave up", std::to_string(waited) + " ms");
  Check(Contains(FileText(profile), "\"Count\"=dword:00000001") && CountFiles(folder, tempPrefix) == 0,
        "a save that could not lock changes nothing and leaves nothing behind");
  if (held) UnlockFileEx(lock, 0, 1, 0, &whole);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  ok = handset_save(profile.c_str(), error, sizeof(error)) == 0;
  Check(ok && Contains(FileText(profile), "\"Count\"=dword:00000002"), "the change is saved once the lock is free",
        error);
  _putenv("HANDSET_LOCK_WAIT_MS=");

  SetFileAttributesA(profile.c_str(), FILE_ATTRIBUTE_READONLY);
  handset_set_dword(1, "Software\\Saves", "Count", 3);
  code = handset_save(profile.c_str(), error, sizeof(error));
  Check(code != 0 && Contains(error, "read-only"), "a read-only profile is refused", error);
  code = handset_check_profile(profile.c_str(), error, sizeof(error));
  Check(code != 0 && Contains(error, "read-only"), "handset_check_profile refuses a read-only profile", error);
  Check(Contains(FileText(profile), "\"Count\"=dword:00000002"), "a refused save leaves the profile as it was");
  SetFileAttributesA(profile.c_str(), FILE_ATTRIBUTE_NORMAL);
  handset_stop();

  DeleteFileA(profile.c_str());
  DeleteFileA(lockPath.c_str());
  Check(RemoveDirectoryA(folder.c_str()) != 0, "the saves leave no other file in the folder");
}

// The servers on the system's platform: no handset, no stand-in.
int RunWithoutDevices() {
  // The nonzero first argument puts this handler ahead of others. It is installed before any
  // server is loaded, so their first lines are caught too.
  PVOID pHandler = AddVectoredExceptionHandler(1, CatchDebugPrint);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Check(SUCCEEDED(hr), "CoInitializeEx", Hex(hr));
  // Must precede the sessions, since CoCreateInstance finds the libraries through these entries.
  Check(Register(CLSID_QuillonLink, L"QuillonLink.dll") && Register(CLSID_Hivegate, L"Hivegate.dll"),
        "registration entries written");
  QuillonLinkWithoutDevices();
  HivegateWithoutDevices();
  RefusalsAndUnloading();
  CoUninitialize();
  RemoveVectoredExceptionHandler(pHandler);
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  // The exit code carries the outcome: 0 when no check failed, otherwise 1.
  return g_failed == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  InitializeCriticalSection(&g_linesLock);
  if (argc > 1 && std::strcmp(argv[1], "--no-devices") == 0) return RunWithoutDevices();
  ceplat_set_debug_sink(Collect, nullptr);
  char error[256] = "";
  if (handset_start(nullptr, error, sizeof(error)) != 0) {
    std::printf("handset: %s\n", error);
    return 1;
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Check(SUCCEEDED(hr), "CoInitializeEx", Hex(hr));
  Check(Register(CLSID_QuillonLink, L"QuillonLink.dll") && Register(CLSID_Hivegate, L"Hivegate.dll"),
        "registration entries written");
  QuillonLinkSession();
  HivegateSession();
  RefusalsAndUnloading();
  CoUninitialize();
  handset_stop();
  ceplat_set_debug_sink(nullptr, nullptr);
  uint64_t open = ceplat_count(CEPLAT_OPEN_DEVICES) + ceplat_count(CEPLAT_OPEN_EVENTS) +
                  ceplat_count(CEPLAT_OPEN_CRITICAL_SECTIONS);
  uint64_t misuses = ceplat_count(CEPLAT_DOUBLE_CLOSES) + ceplat_count(CEPLAT_CLOSED_HANDLE_USES) +
                     ceplat_count(CEPLAT_INVALID_HANDLE_USES) + ceplat_count(CEPLAT_CRITICAL_SECTION_MISUSES);
  Check(open == 0 && misuses == 0, "no handle left open, none misused",
        std::to_string(open) + " open, " + std::to_string(misuses) + " misused");
  Saves();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
