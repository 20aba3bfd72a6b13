// The servers' cost over the platform's floor, as ratios taken side by side in
// one run: each method against the same platform calls made directly; the
// notice latency of the keyboard monitor against a bare event wait and a bare
// condition-variable hand-off; calls per second on 1, 2 and 4 threads; heap
// allocations per call; how a debug line's cost grows with its length.
// Absolute times mean little on a shared machine. With --instructions the
// program counts instructions under callgrind instead (see RunUnderCallgrind).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ceplatform_ext.h"
#include "comhost.h"
#include "handset.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "reference.h"
#include "zvdriver.h"

// The client requests of callgrind, for --instructions: macros that do
// nothing outside it. The build defines BENCH_HAVE_CALLGRIND where valgrind's
// header is installed.
#if BENCH_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#endif

// Counting allocator: the program exports these, so the libraries it loads
// allocate through them too. The replacements pair malloc with free
// themselves, which GCC cannot see across the replaced operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<unsigned long long> g_allocations{0};

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

void Discard(void*, const WCHAR*, size_t) {}

// An in-process device that answers every request at once, the same for the
// servers and for the direct calls.
class AnsweringDevice final : public ceplat::StreamDriver {
 public:
  std::atomic<unsigned> registrations{0};
  std::atomic<DWORD> keyEvent{0};
  bool signalOnRegister = false;

  ULONG_PTR Open(DWORD, DWORD, DWORD, DWORD) override { return 1; }
  BOOL IOControl(ULONG_PTR, DWORD dwCode, const BYTE* pIn, DWORD, BYTE* pOut, DWORD dwLenOut, DWORD*) override {
    switch (dwCode) {
      case IOCTL_ZVU_SENSOR_GET:
      case IOCTL_ZVU_GETEVENTDATA: *reinterpret_cast<DWORD*>(pOut) = 1; return TRUE;
      case IOCTL_ZVU_READ_REGISTRY:
      case IOCTL_ZVR_GET_VALUE: {
        auto* request = reinterpret_cast<REG_REQUEST*>(pOut);
        request->dwError = 0;
        request->dwData = 7;
        request->szData[0] = u'v';
        request->szData[1] = 0;
        return TRUE;
      }
      case IOCTL_ZVV_GETVERSIONINFO: {
        auto* info = reinterpret_cast<VER_INFO*>(pOut);
        info->szData[0] = u'1';
        info->szData[1] = 0;
        return TRUE;
      }
      case IOCTL_KEYPAD_NOTIFY_ENABLE: {
        KEY_NOTIFY_INFO info;
        memcpy(&info, pIn, sizeof(info));
        keyEvent = info.hGetFromKeyEvent;
        ++registrations;
        return TRUE;
      }
      default: (void)dwLenOut; return TRUE;
    }
  }
  void Close(ULONG_PTR) override {}
};

std::shared_ptr<AnsweringDevice> g_device;
comhost::ServerModule* g_quillon;
comhost::ServerModule* g_hive;
IQuillonLink* g_link;
IHivegate* g_gate;

const char16_t* const kDeviceNames[] = {ZVU_DEVICE_NAME, KBD_DEVICE_NAME, ZVR_DEVICE_NAME, ZVV_DEVICE_NAME};

// The servers reach either the bench's answering device or the simulated
// handset's own drivers under the same four names.
void UseAnsweringDevice() {
  // Registration refuses a name that is taken, so this may run twice.
  if (handset_running()) handset_stop();
  for (const char16_t* name : kDeviceNames) ceplat::RegisterStreamDriver(name, g_device);
}

void UseHandsetDrivers() {
  if (handset_running()) return;
  for (const char16_t* name : kDeviceNames) ceplat::DeregisterStreamDriver(name);
  char error[256];
  if (handset_start(nullptr, error, sizeof(error)) != 0) {
    std::fprintf(stderr, "handset_start: %s\n", error);
    std::exit(1);
  }
  ceplat::SetDebugSink(Discard, nullptr);
}

void LearnVersionTrace();

void Setup() {
  ceplat::SetDebugSink(Discard, nullptr);
  g_device = std::make_shared<AnsweringDevice>();
  UseAnsweringDevice();
  g_quillon = new comhost::ServerModule;
  g_hive = new comhost::ServerModule;
  std::string error;
  if (!g_quillon->Load(QUILLONLINK_LIBRARY, error) || !g_hive->Load(HIVEGATE_LIBRARY, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  g_link = static_cast<IQuillonLink*>(g_quillon->Create(CLSID_QuillonLink, IID_IQuillonLink));
  g_gate = static_cast<IHivegate*>(g_hive->Create(CLSID_Hivegate, IID_IHivegate));
  LONG count;
  g_gate->Initialize(&count);
  LearnVersionTrace();
}

// The direct sequences: the same opens, requests, closes and debug messages
// the methods make, with nothing around them.
HANDLE Open(LPCWSTR name, DWORD share) {
  return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

void DirectGetSensor() {
  HANDLE h = Open(ZVU_DEVICE_NAME, 0);
  DWORD dwType = 1, dwState = 0, dwBytes = 0;
  DeviceIoControl(h, IOCTL_ZVU_SENSOR_GET, &dwType, 4, &dwState, 4, &dwBytes, nullptr);
  NKDbgPrintfW(TEXT("[QL][COM_Sensor]Get type=%lu, bEnable=%lu"), dwType, dwState);
  CloseHandle(h);
  NKDbgPrintfW(TEXT("[COM_Sensor]Return to Managed code type=%lu bIsEnable=%lu"), dwType, dwState);
}

void DirectDeviceInfo() {
  WCHAR szLine[260];
  REG_REQUEST request;
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() [+++]"));
  HANDLE h = Open(ZVU_DEVICE_NAME, 3);
  static const LPCWSTR names[] = {u"DeviceType", u"CustomerType", u"HasDualSpeaker", u"HasKeyboard"};
  static const LPCWSTR tags[] = {u"[DeviceType]", u"[CustomerType]", u"[DualSpeaker]", u"[QWERTY]"};
  for (int i = 0; i < 4; ++i) {
    memset(&request, 0, sizeof(request));
    request.hKey = ZV_HKEY_LOCAL_MACHINE;
    StringCchCopyW(request.szSubKey, 260, u"Software\\Zorvane\\APP_CUST");
    StringCchCopyW(request.szValueName, 260, names[i]);
    DeviceIoControl(h, IOCTL_ZVU_READ_REGISTRY, &request, sizeof(request), &request, sizeof(request), nullptr, nullptr);
    StringCchPrintfW(szLine, 260, TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() %s, IOCTL success, [dwValue = %ld]."),
                     tags[i], request.dwData);
    NKDbgPrintfW(TEXT("%s"), szLine);
  }
  CloseHandle(h);
  NKDbgPrintfW(TEXT("[Quillon]: IOCTL_RegRead_DeviceInfo() [---]"));
}

CRITICAL_SECTION g_cs;

const char16_t kBenchKey[] = u"Software\\Bench";

void DirectRegistryGet(DWORD dwType, WCHAR* pszOut, const char16_t* pszSubKey = kBenchKey) {
  EnterCriticalSection(&g_cs);
  HANDLE h = Open(ZVR_DEVICE_NAME, 0);
  REG_REQUEST request;
  memset(&request, 0, sizeof(request));
  request.hKey = ZV_HKEY_LOCAL_MACHINE;
  StringCchCopyNW(request.szSubKey, 260, pszSubKey, 256);
  StringCchCopyNW(request.szValueName, 260, u"Value", 256);
  request.dwType = dwType;
  DeviceIoControl(h, IOCTL_ZVR_GET_VALUE, nullptr, 0, &request, sizeof(request), nullptr, nullptr);
  if (pszOut) StringCchCopyNW(pszOut, 260, request.szData, 259);
  CloseHandle(h);
  LeaveCriticalSection(&g_cs);
}

// The source path and the four line numbers of GetVersionInfo's trace lines,
// as the method prints them (each digit costs the formatter a division), read
// from one call of the method by LearnVersionTrace.
std::string g_versionFile;
int g_versionLines[4];

void DirectGetVersionInfo(WCHAR* pszData) {
  const char* file = g_versionFile.c_str();
  NKDbgPrintfW(TEXT("[K][E][ZVR][%S][%d] ++GetVersionInfo.\r\n"), file, g_versionLines[0]);
  VER_INFO info;
  memset(&info, 0, sizeof(info));
  StringCchCopyNW(info.szSearchKey, 260, u"Radio", 259);
  NKDbgPrintfW(TEXT("[K][E][ZVR][%S][%d] GetVersionInfo, VerInfo.szSearchKey = %s.\r\n"), file, g_versionLines[1],
               info.szSearchKey);
  HANDLE h = Open(ZVV_DEVICE_NAME, 0);
  DeviceIoControl(h, IOCTL_ZVV_GETVERSIONINFO, nullptr, 0, &info, sizeof(info), nullptr, nullptr);
  StringCchCopyNW(pszData, 260, info.szData, 259);
  NKDbgPrintfW(TEXT("[K][E][ZVR][%S][%d] GetVersionInfo, pszData = %s.\r\n"), file, g_versionLines[2], pszData);
  CloseHandle(h);
  NKDbgPrintfW(TEXT("[K][E][ZVR][%S][%d] --GetVersionInfo.\r\n"), file, g_versionLines[3]);
}

void CaptureLine(void* context, const WCHAR* text, size_t length) {
  static_cast<std::vector<std::string>*>(context)->push_back(ceplat::ToUtf8(ceplat::WStringView(text, length)));
}

// Takes the path and the numbers from the trace lines "[K][E][ZVR][<path>][<line>] ..." of one
// GetVersionInfo, so that the floor writes what the method writes.
void LearnVersionTrace() {
  std::vector<std::string> lines;
  ceplat::SetDebugSink(CaptureLine, &lines);
  WCHAR sz[260];
  DWORD r;
  g_gate->GetVersionInfo(u"Radio", sz, &r);
  ceplat::SetDebugSink(Discard, nullptr);
  const std::string prefix = "[K][E][ZVR][";
  for (size_t i = 0; i < lines.size() && i < 4; ++i) {
    size_t pathEnd = lines[i].find("][", prefix.size());
    if (lines[i].rfind(prefix, 0) != 0 || pathEnd == std::string::npos) break;
    g_versionFile = lines[i].substr(prefix.size(), pathEnd - prefix.size());
    g_versionLines[i] = std::atoi(lines[i].c_str() + pathEnd + 2);
  }
  if (lines.size() != 4 || g_versionFile.empty() || std::count(g_versionLines, g_versionLines + 4, 0) != 0) {
    std::fprintf(stderr, "GetVersionInfo wrote %zu lines, not the four trace lines the floor copies\n", lines.size());
    std::exit(1);
  }
}

// The monitor's calls for one notice, made directly: the registration, the
// wait, and after the wake the same requests, closes and lines as
// WaitEvent_QWERTY, so that the floor of the notice latency ends where the
// method does.
void DirectNoticeWait(HANDLE hStop) {
  WCHAR szLine[260];
  NAME_BLOCK stName;
  memset(&stName, 0, sizeof(stName));
  StringCchPrintfW(stName.szName, 260, TEXT("GetFromKeyEvent_%d"), 60);
  NKDbgPrintfW(TEXT("%s"), stName.szName);
  HANDLE hKey = CreateEventW(nullptr, FALSE, FALSE, stName.szName);
  KEY_NOTIFY_INFO k;
  memset(&k, 0, sizeof(k));
  k.hGetFromKeyEvent = HandleToField32(hKey);
  HANDLE h = Open(KBD_DEVICE_NAME, 3);
  DeviceIoControl(h, IOCTL_KEYPAD_NOTIFY_ENABLE, &k, sizeof(k), nullptr, 0, nullptr, nullptr);
  CloseHandle(h);
  HANDLE list[2] = {hKey, hStop};
  DWORD dwRet = WaitForMultipleObjects(2, list, FALSE, INFINITE);
  StringCchPrintfW(szLine, 260, TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [dwRet = 0x%x]."), dwRet);
  NKDbgPrintfW(TEXT("%s"), szLine);
  h = Open(ZVU_DEVICE_NAME, 3);
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [DeviceIoControl]."));
  DWORD dwEventData = 0;
  DeviceIoControl(h, IOCTL_ZVU_GETEVENTDATA, &stName, sizeof(stName), &dwEventData, 4, nullptr, nullptr);
  StringCchPrintfW(szLine, 260,
                   TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [iIsQWERTYSlideOut = %d] {0: In, 1: Out}."),
                   static_cast<int>(dwEventData & 1));
  NKDbgPrintfW(TEXT("%s"), szLine);
  CloseHandle(h);
  CloseHandle(hKey);
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY(), [Event Notice] [stKeyNotifyInfo.hGetFromKeyEvent], Close event"));
  NKDbgPrintfW(TEXT("[Quillon]: WaitEvent_QWERTY() [---]"));
}

// Platform and reference -------------------------------------------------------

// The reference table's driver answers the sensor request as the answering
// device does.
class ReferenceDevice : public reference::Driver {
 public:
  uintptr_t Open(uint32_t, uint32_t) override { return 1; }
  bool IOControl(uintptr_t, uint32_t code, const void*, uint32_t, void* out, uint32_t, uint32_t*) override {
    if (code == IOCTL_ZVU_SENSOR_GET) *static_cast<DWORD*>(out) = 1;
    return true;
  }
  void Close(uintptr_t) override {}
};

reference::DeviceTable g_referenceTable;
ReferenceDevice g_referenceDevice;
// Reached through a variable, so that the compiler sees neither the sink
// nor the driver it calls and cannot fold them away.
reference::Sink volatile g_referenceSink = Discard;
std::mutex g_referenceMutex;

void SetupReference() {
  reference::Driver* driver = &g_referenceDevice;
  benchmark::DoNotOptimize(driver);
  g_referenceTable.Register(ZVU_DEVICE_NAME, driver);
}

void PlatformOpenRequestClose() {
  HANDLE h = Open(ZVU_DEVICE_NAME, 0);
  DWORD dwType = 1, dwState = 0, dwBytes = 0;
  DeviceIoControl(h, IOCTL_ZVU_SENSOR_GET, &dwType, 4, &dwState, 4, &dwBytes, nullptr);
  CloseHandle(h);
}

void ReferenceOpenRequestClose() {
  int h = g_referenceTable.Open(ZVU_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD dwType = 1, dwState = 0;
  uint32_t bytes = 0;
  g_referenceTable.IOControl(h, IOCTL_ZVU_SENSOR_GET, &dwType, 4, &dwState, 4, &bytes, nullptr);
  g_referenceTable.Close(h);
}

void PlatformDebugLine() { NKDbgPrintfW(TEXT("[QL][COM_Sensor]Get type=%lu, bEnable=%lu"), 1u, 0u); }

void ReferenceDebugLine() {
  reference::FormatLine(g_referenceSink, nullptr, TEXT("[QL][COM_Sensor]Get type=%lu, bEnable=%lu"), 1u, 0u);
}

void PlatformEnterLeave() {
  EnterCriticalSection(&g_cs);
  LeaveCriticalSection(&g_cs);
}

void ReferenceEnterLeave() {
  g_referenceMutex.lock();
  g_referenceMutex.unlock();
}

// Method and floor ------------------------------------------------------------

void Method_GetSensor(benchmark::State& s) {
  DWORD e, r;
  for (auto _ : s) g_link->GetSensor(1, &e, &r);
}
void Floor_GetSensor(benchmark::State& s) {
  for (auto _ : s) DirectGetSensor();
}
void Method_DeviceInfo(benchmark::State& s) {
  DWORD e;
  DEVICE_INFO info;
  for (auto _ : s) g_link->IOCTL_RegRead_DeviceInfo(&e, &info);
  s.SetItemsProcessed(s.iterations());
}
void Floor_DeviceInfo(benchmark::State& s) {
  for (auto _ : s) DirectDeviceInfo();
}
void Method_RegistryGetDword(benchmark::State& s) {
  DWORD v, r;
  for (auto _ : s) g_gate->RegistryGetDword(2, u"Software\\Bench", u"Value", &v, &r);
  s.SetItemsProcessed(s.iterations());
}
void Floor_RegistryGetDword(benchmark::State& s) {
  for (auto _ : s) DirectRegistryGet(REQ_TYPE_DWORD, nullptr);
}
void Method_RegistryGetString(benchmark::State& s) {
  WCHAR sz[260];
  DWORD r;
  for (auto _ : s) g_gate->RegistryGetString(2, u"Software\\Bench", u"Value", sz, &r);
}
void Floor_RegistryGetString(benchmark::State& s) {
  WCHAR sz[260];
  for (auto _ : s) DirectRegistryGet(REQ_TYPE_STRING, sz);
}
void Method_GetVersionInfo(benchmark::State& s) {
  WCHAR sz[260];
  DWORD r;
  for (auto _ : s) g_gate->GetVersionInfo(u"Radio", sz, &r);
}
void Floor_GetVersionInfo(benchmark::State& s) {
  WCHAR sz[260];
  for (auto _ : s) DirectGetVersionInfo(sz);
}

void Platform_OpenRequestClose(benchmark::State& s) {
  for (auto _ : s) PlatformOpenRequestClose();
}
void Reference_OpenRequestClose(benchmark::State& s) {
  for (auto _ : s) ReferenceOpenRequestClose();
}
void Platform_DebugLine(benchmark::State& s) {
  for (auto _ : s) PlatformDebugLine();
}
void Reference_DebugLine(benchmark::State& s) {
  for (auto _ : s) ReferenceDebugLine();
}
void Platform_EnterLeave(benchmark::State& s) {
  for (auto _ : s) PlatformEnterLeave();
}
void Reference_EnterLeave(benchmark::State& s) {
  for (auto _ : s) ReferenceEnterLeave();
}

BENCHMARK(Platform_OpenRequestClose);
BENCHMARK(Reference_OpenRequestClose);
BENCHMARK(Platform_DebugLine);
BENCHMARK(Reference_DebugLine);
BENCHMARK(Platform_EnterLeave);
BENCHMARK(Reference_EnterLeave);
BENCHMARK(Method_GetSensor);
BENCHMARK(Floor_GetSensor);
BENCHMARK(Method_DeviceInfo);
BENCHMARK(Floor_DeviceInfo);
BENCHMARK(Method_RegistryGetDword);
BENCHMARK(Floor_RegistryGetDword);
BENCHMARK(Method_RegistryGetString);
BENCHMARK(Floor_RegistryGetString);
BENCHMARK(Method_GetVersionInfo);
BENCHMARK(Floor_GetVersionInfo);

// GetSensor on the simulated handset's own drivers.
void Handset_GetSensor(benchmark::State& s) {
  UseHandsetDrivers();
  DWORD e, r;
  for (auto _ : s) g_link->GetSensor(1, &e, &r);
  UseAnsweringDevice();
}
BENCHMARK(Handset_GetSensor);

// Scaling: the same calls on 1, 2 and 4 threads.
BENCHMARK(Method_DeviceInfo)->Name("Scale_DeviceInfo")->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(Method_RegistryGetDword)->Name("Scale_RegistryGetDword")->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Collects every run for the summary while printing as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: the library's own choice looks at TERM alone.
  Collector() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, std::vector<double>> cpuTimes;  // by run name
  std::map<std::string, double> itemsPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      cpuTimes[name].push_back(run.GetAdjustedCPUTime());
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) itemsPerSecond[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Method and floor side by side: short batches of each in alternating order,
// the ratio taken per pair of batches and its median reported, so that a
// disturbance of the machine falls on both or is voted out.
struct Ratio {
  double methodNs, floorNs, ratio;
};

void NoPreparation() {}

// `prepareMethod` and `prepareFloor` run before each batch of their side,
// outside the timed region: for two sides that need the process set up
// differently.
template <class M, class F, class PM = void (*)(), class PF = void (*)()>
Ratio Interleaved(M method, F floor, PM prepareMethod = NoPreparation, PF prepareFloor = NoPreparation) {
  constexpr int kBatch = 500, kRounds = 61;
  prepareMethod();
  for (int i = 0; i < kBatch; ++i) method();
  prepareFloor();
  for (int i = 0; i < kBatch; ++i) floor();
  std::vector<double> ratios, methods, floors;
  for (int r = 0; r < kRounds; ++r) {
    double m = 0, f = 0;
    for (int pass = 0; pass < 2; ++pass) {
      bool methodFirst = (r + pass) % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        bool runMethod = (side == 0) == methodFirst;
        runMethod ? prepareMethod() : prepareFloor();
        double t0 = ThreadCpuNs();
        for (int i = 0; i < kBatch; ++i) runMethod ? method() : floor();
        double t1 = ThreadCpuNs();
        (runMethod ? m : f) += t1 - t0;
      }
    }
    ratios.push_back(m / f);
    methods.push_back(m / (2 * kBatch));
    floors.push_back(f / (2 * kBatch));
  }
  return {Median(methods), Median(floors), Median(ratios)};
}

// Latency ---------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Median signal-to-wake time over `rounds`, for a waiter that runs `wait`
// and a signaller that, once `ready` says the waiter is in place, runs
// `signal`.
template <class Wait, class Ready, class Signal>
double MedianLatencyNs(int rounds, Wait wait, Ready ready, Signal signal) {
  std::vector<double> samples;
  std::atomic<long long> woke{0};
  std::atomic<int> done{0};
  std::thread waiter([&] {
    for (int i = 0; i < rounds; ++i) {
      wait(i);
      woke = Clock::now().time_since_epoch().count();
      done = i + 1;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    while (!ready(i)) std::this_thread::yield();
    // Give the waiter time to block, so every kind of wait is woken from
    // sleep rather than caught on its way in.
    auto parked = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < parked) {
    }
    long long t0 = Clock::now().time_since_epoch().count();
    signal(i);
    while (done.load() != i + 1) std::this_thread::yield();
    samples.push_back(static_cast<double>(woke.load() - t0));
  }
  waiter.join();
  return Median(samples);
}

struct Latencies {
  double monitor, floor, event, condvar;
};

Latencies MeasureLatency(int rounds) {
  Latencies l{};
  // The keyboard monitor: the keypad signals the registered key event; the
  // waiter's WaitEvent_QWERTY returns after the event-data request.
  DWORD dwError;
  g_link->StartEvent(&dwError);
  unsigned base = g_device->registrations.load();
  l.monitor = MedianLatencyNs(
      rounds,
      [](int) {
        DWORD e, slide;
        g_link->WaitEvent_QWERTY(&e, &slide);
      },
      [&](int i) { return g_device->registrations.load() >= base + static_cast<unsigned>(i) + 1; },
      [](int) { EventModify(Field32ToHandle(g_device->keyEvent.load()), EVENT_SET); });
  g_link->EndEvent(&dwError);
  DWORD e, slide;
  g_link->WaitEvent_QWERTY(&e, &slide);

  // The monitor's calls made directly, woken the same way.
  HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  base = g_device->registrations.load();
  l.floor = MedianLatencyNs(
      rounds, [&](int) { DirectNoticeWait(hStop); },
      [&](int i) { return g_device->registrations.load() >= base + static_cast<unsigned>(i) + 1; },
      [](int) { EventModify(Field32ToHandle(g_device->keyEvent.load()), EVENT_SET); });
  CloseHandle(hStop);

  // A bare event wait on the platform stand-in.
  HANDLE hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> waiting{0};
  l.event = MedianLatencyNs(
      rounds,
      [&](int i) {
        waiting = i + 1;
        WaitForSingleObject(hEvent, INFINITE);
      },
      [&](int i) { return waiting.load() == i + 1; }, [&](int) { EventModify(hEvent, EVENT_SET); });
  CloseHandle(hEvent);

  // A bare condition-variable hand-off between two threads.
  std::mutex m;
  std::condition_variable cv;
  int ticket = 0;
  std::atomic<int> parked{0};
  l.condvar = MedianLatencyNs(
      rounds,
      [&](int i) {
        std::unique_lock lock(m);
        parked = i + 1;
        cv.wait(lock, [&] { return ticket > i; });
      },
      [&](int i) { return parked.load() == i + 1; },
      [&](int i) {
        {
          std::lock_guard lock(m);
          ticket = i + 1;
        }
        cv.notify_one();
      });
  return l;
}

// Allocations -------------------------------------------------------------------

template <class F>
double AllocationsPerCall(F f) {
  f();  // warm up lazily made objects
  constexpr int kCalls = 1000;
  unsigned long long before = g_allocations.load();
  for (int i = 0; i < kCalls; ++i) f();
  return static_cast<double>(g_allocations.load() - before) / kCalls;
}

void PrintAllocations() {
  struct Row {
    const char* method;
    std::function<void()> call;
    std::function<void()> floor;  // the same platform calls, or none
  };
  DWORD a, b;
  WCHAR sz[260];
  DEVICE_INFO info;
  LONG count;
  const Row rows[] = {
      {"GetSensor", [&] { g_link->GetSensor(1, &a, &b); }, DirectGetSensor},
      {"SetSensor", [&] { g_link->SetSensor(1, 1, &b); },
       [] {
         HANDLE h = Open(ZVU_DEVICE_NAME, 0);
         SENSOR_CONTROL c = {0, 1, 1};
         DWORD n;
         DeviceIoControl(h, IOCTL_ZVU_SENSOR_SET, &c, sizeof(c), nullptr, 0, &n, nullptr);
         NKDbgPrintfW(TEXT("[QL][COM_Sensor]Set type=%lu enable=%lu"), 1u, 1u);
         CloseHandle(h);
       }},
      {"IOCTL_RegRead_DeviceInfo", [&] { g_link->IOCTL_RegRead_DeviceInfo(&a, &info); }, DirectDeviceInfo},
      {"IOCTL_RegRead_QWERTYSlide", [&] { g_link->IOCTL_RegRead_QWERTYSlide(&a, &b); },
       [] {
         HANDLE h = Open(ZVU_DEVICE_NAME, 3);
         REG_REQUEST r;
         memset(&r, 0, sizeof(r));
         DeviceIoControl(h, IOCTL_ZVU_READ_REGISTRY, &r, sizeof(r), &r, sizeof(r), nullptr, nullptr);
         NKDbgPrintfW(TEXT("x"));
         CloseHandle(h);
       }},
      {"DebugOutput", [&] { g_link->DebugOutput(u"text"); }, [] { NKDbgPrintfW(TEXT("%s"), u"text"); }},
      {"StartEvent + EndEvent + WaitEvent_QWERTY (stop)",
       [&] {
         g_link->StartEvent(&a);
         g_link->EndEvent(&a);
         g_link->WaitEvent_QWERTY(&a, &b);
       },
       [] {
         HANDLE hStop = CreateEventW(nullptr, TRUE, FALSE, u"QuillonStopEvent");
         EventModify(hStop, EVENT_SET);
         HANDLE hKey = CreateEventW(nullptr, FALSE, FALSE, u"GetFromKeyEvent_60");
         HANDLE h = Open(KBD_DEVICE_NAME, 3);
         KEY_NOTIFY_INFO k = {};
         k.hGetFromKeyEvent = HandleToField32(hKey);
         DeviceIoControl(h, IOCTL_KEYPAD_NOTIFY_ENABLE, &k, sizeof(k), nullptr, 0, nullptr, nullptr);
         CloseHandle(h);
         HANDLE list[2] = {hKey, hStop};
         WaitForMultipleObjects(2, list, FALSE, INFINITE);
         EventModify(hStop, EVENT_RESET);
         CloseHandle(hStop);
         CloseHandle(hKey);
       }},
      {"RegistryGetDword", [&] { g_gate->RegistryGetDword(2, u"Software\\Bench", u"Value", &a, &b); },
       [] { DirectRegistryGet(REQ_TYPE_DWORD, nullptr); }},
      {"RegistrySetDword", [&] { g_gate->RegistrySetDword(2, u"Software\\Bench", u"Value", 1, &b); },
       [] { DirectRegistryGet(REQ_TYPE_DWORD, nullptr); }},
      {"RegistryGetString", [&] { g_gate->RegistryGetString(2, u"Software\\Bench", u"Value", sz, &b); },
       [&] { DirectRegistryGet(REQ_TYPE_STRING, sz); }},
      {"RegistrySetString", [&] { g_gate->RegistrySetString(2, u"Software\\Bench", u"Value", u"t", &b); },
       [&] { DirectRegistryGet(REQ_TYPE_STRING, sz); }},
      {"Initialize + Uninitialize",
       [&] {
         g_gate->Initialize(&count);
         g_gate->Uninitialize(&count);
       },
       nullptr},
      {"QueryDriverDword", [&] { g_gate->QueryDriverDword(&a); },
       [] {
         HANDLE h = Open(ZVR_DEVICE_NAME, 0);
         DWORD v;
         DeviceIoControl(h, IOCTL_ZVR_QUERY_DWORD, nullptr, 0, &v, 4, nullptr, nullptr);
         CloseHandle(h);
       }},
      {"GetVersionInfo", [&] { g_gate->GetVersionInfo(u"Radio", sz, &b); }, [&] { DirectGetVersionInfo(sz); }},
      {"IsAPNeedUpdate", [&] { g_gate->IsAPNeedUpdate(u"Maps", &a); },
       [] {
         NKDbgPrintfW(TEXT("a"));
         HANDLE h = Open(ZVV_DEVICE_NAME, 0);
         APP_BLOCK app = {};
         DWORD v;
         DeviceIoControl(h, IOCTL_ZVV_ISAPEXIST, &app, sizeof(app), &v, 4, nullptr, nullptr);
         NKDbgPrintfW(TEXT("b"));
         CloseHandle(h);
         NKDbgPrintfW(TEXT("c"));
       }},
      {"LaunchAP", [&] { g_gate->LaunchAP(u"Maps", &a); },
       [] {
         NKDbgPrintfW(TEXT("a"));
         HANDLE h = Open(ZVV_DEVICE_NAME, 0);
         APP_BLOCK app = {};
         DeviceIoControl(h, IOCTL_ZVV_LAUNCHAP, nullptr, 0, &app, sizeof(app), nullptr, nullptr);
         CloseHandle(h);
         NKDbgPrintfW(TEXT("c"));
       }},
  };
  std::printf("\n4. Heap allocations per call (the servers' own = method - the same platform calls)\n");
  for (const Row& row : rows) {
    double method = AllocationsPerCall(row.call);
    double floor = row.floor ? AllocationsPerCall(row.floor) : 0.0;
    std::printf("   %-48s method %5.2f  platform %5.2f  servers' own %5.2f\n", row.method, method, floor,
                method - floor);
  }
}

// One summary line: a figure, its goal, and whether it is met.
void PrintGoal(const char* name, double value, const char* comparison, double goal, const char* detail = "") {
  bool met = comparison[0] == '<' ? value <= goal : value >= goal;
  std::printf("   %-44s %7.2f   goal %s %.2f  %s%s\n", name, value, comparison, goal, met ? "met" : "NOT MET", detail);
}

// The simulated handset's own drivers beside the bench's answering device:
// the same method on each, and the drivers' heap allocations per request.
void PrintHandsetDrivers() {
  DWORD a, b;
  DEVICE_INFO info;
  auto getSensor = [&] { g_link->GetSensor(1, &a, &b); };
  Ratio r = Interleaved(getSensor, getSensor, UseHandsetDrivers, UseAnsweringDevice);
  std::printf("\n5. The simulated handset's drivers\n");
  char detail[64];
  std::snprintf(detail, sizeof(detail), "  (%.0f ns / %.0f ns)", r.methodNs, r.floorNs);
  PrintGoal("GetSensor, handset's drivers / answering device", r.ratio, "<=", 1.3, detail);
  const struct {
    const char* name;
    std::function<void()> call;
  } rows[] = {
      {"GetSensor", getSensor},
      {"RegistryGetDword", [&] { g_gate->RegistryGetDword(2, u"Software\\Zorvane\\APP_CUST", u"DeviceType", &a, &b); }},
      {"DeviceInfo", [&] { g_link->IOCTL_RegRead_DeviceInfo(&a, &info); }},
  };
  for (const auto& row : rows) {
    UseAnsweringDevice();
    double answering = AllocationsPerCall(row.call);
    UseHandsetDrivers();
    double handset = AllocationsPerCall(row.call);
    UseAnsweringDevice();
    char name[96];
    std::snprintf(name, sizeof(name), "%s: the drivers' allocations per call", row.name);
    std::snprintf(detail, sizeof(detail), "  (%.2f on them, %.2f on the answering device)", handset, answering);
    PrintGoal(name, handset - answering, "<=", 0.0, detail);
  }
}

// Growth ------------------------------------------------------------------------

// One debug line of 1,024 units (the message's inline room) and one of 4,096:
// linear cost makes the second four times the first.
const std::u16string g_text1024(1024, u'x'), g_text4096(4096, u'x');
void DebugLine1024() { NKDbgPrintfW(TEXT("%s"), g_text1024.c_str()); }
void DebugLine4096() { NKDbgPrintfW(TEXT("%s"), g_text4096.c_str()); }

void PrintGrowth() {
  std::printf("\n6. Growth (CPU time, the longer over the shorter; linear cost is 4.00)\n");
  Ratio r = Interleaved(DebugLine4096, DebugLine1024);
  char detail[64];
  std::snprintf(detail, sizeof(detail), "  (%.0f ns / %.0f ns)", r.methodNs, r.floorNs);
  PrintGoal("a debug line of 4,096 units / of 1,024", r.ratio, "<=", 4.5, detail);
}

// Instructions ------------------------------------------------------------------

// `servers_bench --instructions` runs the program again under callgrind, which
// counts the instructions of each batch of calls: deterministic figures, where
// the times above move with the machine. The program under callgrind is given
// the name of callgrind's output file, reads each batch's count back from the
// dump that ends the batch, and prints the summary.

// A key path of the given length: the bench's key, then "\k...".
std::u16string KeyOfLength(size_t length) {
  std::u16string key(kBenchKey);
  if (length > key.size()) key += u"\\" + std::u16string(length - key.size() - 1, u'k');
  return key;
}

#if BENCH_HAVE_CALLGRIND
// The instructions per call of `call`, over `calls` calls after a few to warm
// up. `dumps` counts callgrind's dumps, which it numbers from 1.
template <class F>
double InstructionsPerCall(F call, const std::string& outFile, int& dumps, int calls = 2000) {
  for (int i = 0; i < 20; ++i) call();
  CALLGRIND_ZERO_STATS;
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < calls; ++i) call();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("batch");
  std::ifstream dump(outFile + "." + std::to_string(++dumps));
  std::string line;
  while (std::getline(dump, line))
    if (line.rfind("totals:", 0) == 0) return std::strtod(line.c_str() + 7, nullptr) / calls;
  std::fprintf(stderr, "servers_bench: no totals in callgrind's dump %s.%d\n", outFile.c_str(), dumps);
  std::exit(1);
}

int CountInstructions(const std::string& outFile) {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "servers_bench: --instructions=FILE is for the run under callgrind; use --instructions\n");
    return 2;
  }
  int dumps = 0;
  std::printf("== Instructions per call (callgrind) ==\n");
  std::printf(
      "\n1. The registry methods' own: method - the same platform calls made directly, for a key\n"
      "   path of 14, 64 and 250 units (in brackets: method / platform calls)\n");
  for (size_t length : {size_t{14}, size_t{64}, size_t{250}}) {
    const std::u16string key = KeyOfLength(length);
    DWORD a, b;
    WCHAR sz[260];
    const struct {
      const char* name;
      std::function<void()> method, floor;
    } rows[] = {
        {"RegistryGetDword", [&] { g_gate->RegistryGetDword(2, key.c_str(), u"Value", &a, &b); },
         [&] { DirectRegistryGet(REQ_TYPE_DWORD, nullptr, key.c_str()); }},
        {"RegistryGetString", [&] { g_gate->RegistryGetString(2, key.c_str(), u"Value", sz, &b); },
         [&] { DirectRegistryGet(REQ_TYPE_STRING, sz, key.c_str()); }},
    };
    for (const auto& row : rows) {
      double method = InstructionsPerCall(row.method, outFile, dumps);
      double floor = InstructionsPerCall(row.floor, outFile, dumps);
      char name[64], detail[64];
      std::snprintf(name, sizeof(name), "%s, key of %zu units", row.name, length);
      std::snprintf(detail, sizeof(detail), "  (%.0f / %.0f)", method, floor);
      PrintGoal(name, method - floor, "<=", 80, detail);
    }
  }
  std::printf("\n6. Growth (the longer over the shorter; linear cost is 4.00; in brackets: each)\n");
  double line4096 = InstructionsPerCall(DebugLine4096, outFile, dumps);
  double line1024 = InstructionsPerCall(DebugLine1024, outFile, dumps);
  char detail[64];
  std::snprintf(detail, sizeof(detail), "  (%.0f / %.0f)", line4096, line1024);
  PrintGoal("a debug line of 4,096 units / of 1,024", line4096 / line1024, "<=", 4.5, detail);
  return 0;
}
#else
int CountInstructions(const std::string&) {
  std::fprintf(stderr, "servers_bench: built without valgrind's callgrind.h; install valgrind and build again\n");
  return 2;
}
#endif

// Runs this program again under callgrind with --instructions=FILE, FILE in a
// directory of its own that is removed afterwards; callgrind's status.
int RunUnderCallgrind() {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  std::string pattern = (fs::temp_directory_path(ec) / "servers_bench.XXXXXX").string();
  if (self.empty() || mkdtemp(pattern.data()) == nullptr) {
    std::perror("servers_bench: a directory for callgrind's output");
    return 1;
  }
  std::string outFile = pattern + "/callgrind.out";
  std::string outOption = "--callgrind-out-file=" + outFile, countOption = "--instructions=" + outFile;
  // No shell: the paths are arguments as they stand.
  const char* args[] = {"valgrind",        "-q",         "--tool=callgrind",  "--collect-atstart=no",
                        outOption.c_str(), self.c_str(), countOption.c_str(), nullptr};
  std::fflush(stdout);
  pid_t pid;
  int status = 0;
  int error = posix_spawnp(&pid, "valgrind", nullptr, nullptr, const_cast<char* const*>(args), environ);
  if (error == 0) waitpid(pid, &status, 0);
  fs::remove_all(pattern, ec);
  if (error != 0) {
    std::fprintf(stderr, "servers_bench: cannot run valgrind (%s); install it\n", std::strerror(error));
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // --instructions runs the program again under callgrind; that run is given
  // callgrind's output file and counts.
  if (argc == 2 && std::strcmp(argv[1], "--instructions") == 0) return RunUnderCallgrind();
  const char* kCountOption = "--instructions=";
  bool counting = argc == 2 && std::strncmp(argv[1], kCountOption, std::strlen(kCountOption)) == 0;
  Setup();
  if (counting) {
    InitializeCriticalSection(&g_cs);
    return CountInstructions(argv[1] + std::strlen(kCountOption));
  }
  SetupReference();
  InitializeCriticalSection(&g_cs);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // A run asked for some benchmarks only is for looking at those.
  if (!benchmark::GetBenchmarkFilter().empty() && benchmark::GetBenchmarkFilter() != "." &&
      benchmark::GetBenchmarkFilter() != "all") {
    benchmark::Shutdown();
    return 0;
  }
  unsigned cores = std::thread::hardware_concurrency();

  std::printf("\n== Summary (%u cores) ==\n", cores);
  std::printf(
      "\n0. Platform / reference (CPU time per call, the stand-in / the least this machine does for\n"
      "   the same work, the median of 61 interleaved pairs of batches)\n");
  {
    const struct {
      const char* name;
      void (*platform)();
      void (*reference)();
    } rows[] = {
        {"open + request + close / fixed slot table", PlatformOpenRequestClose, ReferenceOpenRequestClose},
        {"one debug line / plain formatting loop", PlatformDebugLine, ReferenceDebugLine},
        {"Enter + Leave / std::mutex", PlatformEnterLeave, ReferenceEnterLeave},
    };
    for (const auto& row : rows) {
      Ratio r = Interleaved(row.platform, row.reference);
      char detail[64];
      std::snprintf(detail, sizeof(detail), "  (%.1f ns / %.1f ns)", r.methodNs, r.floorNs);
      PrintGoal(row.name, r.ratio, "<=", 2.0, detail);
    }
  }

  std::printf(
      "\n1. Method over floor (CPU time per call, method / the same platform calls, the median of\n"
      "   61 interleaved pairs of batches)\n");
  {
    DWORD a, b;
    WCHAR sz[260];
    DEVICE_INFO info;
    const struct {
      const char* name;
      std::function<void()> method, floor;
    } rows[] = {
        {"GetSensor", [&] { g_link->GetSensor(1, &a, &b); }, DirectGetSensor},
        {"DeviceInfo", [&] { g_link->IOCTL_RegRead_DeviceInfo(&a, &info); }, DirectDeviceInfo},
        {"RegistryGetDword", [&] { g_gate->RegistryGetDword(2, u"Software\\Bench", u"Value", &a, &b); },
         [] { DirectRegistryGet(REQ_TYPE_DWORD, nullptr); }},
        {"RegistryGetString", [&] { g_gate->RegistryGetString(2, u"Software\\Bench", u"Value", sz, &b); },
         [&] { DirectRegistryGet(REQ_TYPE_STRING, sz); }},
        {"GetVersionInfo", [&] { g_gate->GetVersionInfo(u"Radio", sz, &b); }, [&] { DirectGetVersionInfo(sz); }},
    };
    for (const auto& row : rows) {
      Ratio r = Interleaved(row.method, row.floor);
      char detail[64];
      std::snprintf(detail, sizeof(detail), "  (%.0f ns / %.0f ns)", r.methodNs, r.floorNs);
      PrintGoal(row.name, r.ratio, "<=", 1.05, detail);
    }
  }

  Latencies l = MeasureLatency(2000);
  std::printf("\n2. Notice latency (median signal-to-wake-and-done over 2000 rounds)\n");
  std::printf(
      "   WaitEvent_QWERTY %8.0f ns, the same calls made directly %8.0f ns,\n"
      "   bare event wait %8.0f ns, condition variable %8.0f ns\n",
      l.monitor, l.floor, l.event, l.condvar);
  PrintGoal("monitor / the same calls made directly", l.monitor / l.floor, "<=", 1.10);
  std::printf("   event wait / condition variable = %.2f\n", l.event / l.condvar);

  std::printf("\n3. Scaling (calls per second on N threads / on 1 thread)\n");
  std::map<std::string, double> scale4;
  for (const char* m : {"Scale_DeviceInfo", "Scale_RegistryGetDword"}) {
    double one = collector.itemsPerSecond[std::string(m) + "/real_time/threads:1"];
    std::printf("   %-24s", m + 6);
    for (int n : {1, 2, 4}) {
      double ips = collector.itemsPerSecond[std::string(m) + "/real_time/threads:" + std::to_string(n)];
      std::printf("  %d: %.2f", n, one > 0 ? ips / one : 0.0);
      if (n == 4) scale4[m] = one > 0 ? ips / one : 0.0;
    }
    std::printf("\n");
  }
  if (cores >= 4) {
    PrintGoal("RegistryGetDword, 4 threads / 1 thread", scale4["Scale_RegistryGetDword"], ">=", 0.6);
    PrintGoal("DeviceInfo, 4 threads / 1 thread", scale4["Scale_DeviceInfo"], ">=", 3.5);
  } else {
    std::printf("   (fewer than 4 cores: the scaling goals are not judged)\n");
  }

  PrintAllocations();
  PrintHandsetDrivers();
  PrintGrowth();
  benchmark::Shutdown();
  return 0;
}
