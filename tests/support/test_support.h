// Shared test support: the servers loaded through their exports, recording
// fake devices, the capture of debug lines into one ordered event list, and
// the base fixture whose TearDown asks the verifier that nothing leaked.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ceplatform.h"
#include "ceplatform_ext.h"
#include "comhost.h"

namespace testsupport {

using ceplat::WString;

std::string Utf8(const WCHAR* text);
std::string Utf8(const WString& text);
WString W(const std::string& utf8);

// One thing that happened, in the order it happened: an open, a request, a
// close on a fake device, or a debug line.
struct Record {
  enum class Kind { Open, Request, Close, Line } kind = Kind::Line;
  std::string device;  // the fake's name
  DWORD access = 0, share = 0, disposition = 0, flags = 0;
  DWORD code = 0;
  std::vector<BYTE> input;  // the request's input bytes
  bool hasInput = false;    // an input pointer was passed
  DWORD inputLength = 0;
  std::vector<BYTE> outputBefore;  // the output buffer as the caller handed it
  bool hasOutput = false;
  DWORD outputLength = 0;
  bool hasBytesReturned = false;
  DWORD bytesReturnedBefore = 0;  // the byte-count word as the caller preset it
  std::string text;               // a debug line, UTF-8

  // A one-line rendering for whole-list comparisons:
  //   "open ZVU0: 0xC0000000 share=0 disp=3 flags=0"
  //   "ioctl ZVU0: 0x9020070C in=4 out=4 count"   ("count": a byte-count pointer)
  //   "close ZVU0:"
  //   the line's text itself
  std::string Render() const;
};

// The process-wide ordered list every fake device and the debug capture write
// to. Thread-safe.
class EventLog {
 public:
  static EventLog& Get();
  void Add(Record r);
  void Clear();
  std::vector<Record> Records() const;
  std::vector<std::string> Rendered() const;
  std::vector<std::string> Lines() const;                         // debug lines only
  std::vector<std::string> DeviceEvents() const;                  // opens, requests, closes, rendered
  std::vector<Record> Requests(const std::string& device) const;  // requests of one device

 private:
  mutable std::mutex m_mutex;
  std::vector<Record> m_records;
};

// Puts every debug message into the event log while installed.
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
};

// A recording stream driver with scripted answers.
class FakeDevice : public ceplat::StreamDriver {
 public:
  struct Request {
    DWORD code;
    const BYTE* in;
    DWORD inLength;
    BYTE* out;
    DWORD outLength;
    DWORD* pBytesReturned;
  };
  // Answers a request: returns TRUE or FALSE, sets the last error itself.
  using Handler = std::function<BOOL(const Request&)>;

  explicit FakeDevice(std::string name) : m_name(std::move(name)) {}

  // The next opens fail with this error (0: they succeed).
  void RefuseOpens(DWORD dwError) { m_openError = dwError; }
  void OnRequest(Handler handler);
  // Every request succeeds and writes nothing.
  void AcceptAll();
  // Every request fails with this last error and writes nothing.
  void RejectAll(DWORD dwError);
  unsigned OpenCount() const { return m_opens; }
  unsigned CloseCount() const { return m_closes; }

  ULONG_PTR Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) override;
  BOOL IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                 DWORD* pdwActualOut) override;
  void Close(ULONG_PTR hOpenContext) override;

 private:
  std::string m_name;
  std::mutex m_mutex;
  Handler m_handler;
  DWORD m_openError = 0;
  std::atomic<unsigned> m_opens{0};
  std::atomic<unsigned> m_closes{0};
  std::atomic<ULONG_PTR> m_nextContext{1};
};

// A deliverable loaded once for the test program and reached through its
// four exports, as a host reaches it.
class ServerLibrary : public comhost::ServerModule {
 public:
  explicit ServerLibrary(const char* path);
  static const ServerLibrary& QuillonLink();
  static const ServerLibrary& Hivegate();
};

using comhost::ComPtr;

// A new service object of either server, made through the exports.
template <class I>
ComPtr<I> NewObject(const ServerLibrary& library, REFCLSID clsid, REFIID iid) {
  return ComPtr<I>(library.Create(clsid, iid));
}

// The base fixture: captures debug lines into a fresh event log, lets a test
// register fake devices, and ends by checking through the verifier that no
// handle leaked and nothing was misused, and that no object or lock is left.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers a fake under the exact device name; removed at TearDown.
  std::shared_ptr<FakeDevice> AddDevice(const std::string& name);
  void RemoveDevice(const std::string& name);

  std::vector<std::string> Rendered() const { return EventLog::Get().Rendered(); }
  std::vector<std::string> Lines() const { return EventLog::Get().Lines(); }

 private:
  ceplat::VerifierCounts m_baseline;
  std::unique_ptr<DebugCapture> m_capture;
  std::vector<std::string> m_devices;
};

// Every wait of a test has a time limit, so that a fault that makes a call
// block fails the test in seconds instead of at the run's overall limit. The
// platform's waits with no time limit get kWaitLimitMs (the base fixture
// sets it, CTest's environment too); a test's own waits (joins, polls,
// condition variables) are bounded by a StepLimit around them. The build
// sets it: longer under a sanitizer or the emulator.
#ifndef QH_TEST_WAIT_LIMIT_MS
#define QH_TEST_WAIT_LIMIT_MS 10000
#endif
constexpr DWORD kWaitLimitMs = QH_TEST_WAIT_LIMIT_MS;

// While one lives, the named step must end within the limit; otherwise the
// test program reports the step and ends at once (a hung thread cannot be
// taken back, so there is no way to go on).
class StepLimit {
 public:
  explicit StepLimit(const char* step, DWORD dwMilliseconds = kWaitLimitMs);
  ~StepLimit();
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;

 private:
  unsigned long long m_id;
};

// Joins a thread within the limit (a StepLimit named after the step).
void JoinWithin(std::thread& thread, const char* step, DWORD dwMilliseconds = kWaitLimitMs);

// Reads and writes of little-endian words and UTF-16 fields in a wire buffer.
DWORD WordAt(const std::vector<BYTE>& bytes, size_t offset);
void PutWord(BYTE* bytes, size_t offset, DWORD value);
std::string TextAt(const std::vector<BYTE>& bytes, size_t offset, size_t cch = 260);
// True when every byte in [from, to) is zero.
bool ZeroFrom(const std::vector<BYTE>& bytes, size_t from, size_t to);

// Fills the stack below the caller's frame with 0xCD, so that a call made
// next from the same frame finds that, not zeros, in a local it forgets to
// set: an uninitialised word then shows in what a fake device records.
void PoisonStack();

// A new empty directory under the system's temporary directory (TMPDIR);
// empty on failure. The caller removes it.
std::string MakeTempDir(const std::string& prefix);

// A fixture with a folder of its own: made (its name starting with the
// prefix) before each test, which fails at once when it cannot be, and
// removed with everything in it after. A fixture that sets up more calls
// ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp()) first, and ends its own
// TearDown with TempDirTest::TearDown().
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix) : m_prefix(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;
  std::string m_dir;

 private:
  std::string m_prefix;
};

// What a test writes into an out-parameter before a call, so that one the
// call must leave alone is seen to be left: a DWORD's, and a pointer's.
constexpr DWORD kPoison = 0xDEADBEEF;
inline void* const kPoisonPointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0xDEADBEEF));

// Bytes of a hex text such as "00000000 05000000"; spaces are ignored.
std::vector<BYTE> Hex(const std::string& text);

}  // namespace testsupport

#endif  // TEST_SUPPORT_H
