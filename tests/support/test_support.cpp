// Shared test support; see test_support.h.
#include "test_support.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "child_process.h"

namespace testsupport {

// Gathers what fake devices are asked and what is printed for debugging into one ordered list, and
// bounds how long a test step may take. ServerTest::SetUp empties the list, notes the verifier's
// counts and installs the capture; FakeDevice and CaptureSink then add Records, which a test reads
// back as copies; TearDown removes the fakes and compares the counts. Apart from that, each
// StepLimit enters a deadline in the Watchdog, whose single thread ends the program when one
// passes. The rest converts text and wire bytes.
std::string Utf8(const WCHAR* text) { return text ? ceplat::ToUtf8(ceplat::WStringView(text)) : "(null)"; }
std::string Utf8(const WString& text) { return ceplat::ToUtf8(text); }
WString W(const std::string& utf8) { return ceplat::FromUtf8(utf8); }

static std::string Hex32(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", v);
  return buf;
}

std::string Record::Render() const {
  switch (kind) {
    case Kind::Open:
      return "open " + device + " " + Hex32(access) + " share=" + std::to_string(share) +
             " disp=" + std::to_string(disposition) + " flags=" + std::to_string(flags);
    case Kind::Request: {
      std::string s = "ioctl " + device + " " + Hex32(code) +
                      " in=" + (hasInput ? std::to_string(inputLength) : "null") +
                      " out=" + (hasOutput ? std::to_string(outputLength) : "null");
      if (hasBytesReturned) s += " count";
      return s;
    }
    case Kind::Close: return "close " + device;
    case Kind::Line: return text;
  }
  return "?";
}

EventLog& EventLog::Get() {
  // Never deleted, so a thread or device that still logs while the program exits finds a live
  // list.
  static EventLog* log = new EventLog;
  return *log;
}

void EventLog::Add(Record r) {
  std::lock_guard lock(m_mutex);
  m_records.push_back(std::move(r));
}

void EventLog::Clear() {
  std::lock_guard lock(m_mutex);
  m_records.clear();
}

std::vector<Record> EventLog::Records() const {
  // The copy is made under the lock; the filtering methods then walk their copy without it, so
  // rendering does not hold up a thread that is adding.
  std::lock_guard lock(m_mutex);
  return m_records;
}

std::vector<std::string> EventLog::Rendered() const {
  std::vector<std::string> out;
  for (const Record& r : Records()) out.push_back(r.Render());
  return out;
}

std::vector<std::string> EventLog::Lines() const {
  std::vector<std::string> out;
  for (const Record& r : Records())
    if (r.kind == Record::Kind::Line) out.push_back(r.text);
  return out;
}

std::vector<std::string> EventLog::DeviceEvents() const {
  std::vector<std::string> out;
  for (const Record& r : Records())
    if (r.kind != Record::Kind::Line) out.push_back(r.Render());
  return out;
}

std::vector<Record> EventLog::Requests(const std::string& device) const {
  std::vector<Record> out;
  for (const Record& r : Records())
    if (r.kind == Record::Kind::Request && r.device == device) out.push_back(r);
  return out;
}

static void CaptureSink(void*, const WCHAR* text, size_t length) {
  Record r;
  r.kind = Record::Kind::Line;
  r.text = ceplat::ToUtf8(ceplat::WStringView(text, length));
  EventLog::Get().Add(std::move(r));
}

DebugCapture::DebugCapture() { ceplat::SetDebugSink(CaptureSink, nullptr); }
DebugCapture::~DebugCapture() { ceplat::SetDebugSink(nullptr, nullptr); }

void FakeDevice::OnRequest(Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(handler);
}

void FakeDevice::AcceptAll() {
  OnRequest([](const Request&) { return TRUE; });
}

void FakeDevice::RejectAll(DWORD dwError) {
  OnRequest([dwError](const Request&) {
    // Set at each request, not when the script is installed, because the last error belongs to the
    // calling thread and later calls may change it.
    SetLastError(dwError);
    return FALSE;
  });
}

ULONG_PTR FakeDevice::Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) {
  Record r;
  r.kind = Record::Kind::Open;
  r.device = m_name;
  r.access = dwAccess;
  r.share = dwShareMode;
  r.disposition = dwCreationDisposition;
  r.flags = dwFlags;
  // Logged before the refusal is decided, so a refused open is in the list too, while OpenCount
  // counts only those that succeeded.
  EventLog::Get().Add(std::move(r));
  if (m_openError != 0) {
    SetLastError(m_openError);
    return 0;
  }
  ++m_opens;
  // Contexts count up from 1, which keeps 0 free to mean a failed open.
  return m_nextContext++;
}

BOOL FakeDevice::IOControl(ULONG_PTR, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                           DWORD* pdwActualOut) {
  Record r;
  r.kind = Record::Kind::Request;
  r.device = m_name;
  r.code = dwCode;
  r.hasInput = pBufIn != nullptr;
  r.inputLength = dwLenIn;
  if (pBufIn != nullptr) r.input.assign(pBufIn, pBufIn + dwLenIn);
  r.hasOutput = pBufOut != nullptr;
  r.outputLength = dwLenOut;
  // Copied before the handler runs, since the handler may overwrite this buffer and the record
  // must show what the caller passed.
  if (pBufOut != nullptr) r.outputBefore.assign(pBufOut, pBufOut + dwLenOut);
  r.hasBytesReturned = pdwActualOut != nullptr;
  if (pdwActualOut != nullptr) r.bytesReturnedBefore = *pdwActualOut;
  EventLog::Get().Add(std::move(r));
  Handler handler;
  {
    // The handler is copied under the lock and called without it, so it may itself call OnRequest,
    // and one that blocks does not stop requests on other threads.
    std::lock_guard lock(m_mutex);
    handler = m_handler;
  }
  // Calling an empty std::function would throw, so a fake with no script refuses the request.
  if (!handler) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  return handler(Request{dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut});
}

void FakeDevice::Close(ULONG_PTR) {
  ++m_closes;
  Record r;
  r.kind = Record::Kind::Close;
  r.device = m_name;
  EventLog::Get().Add(std::move(r));
}

ServerLibrary::ServerLibrary(const char* path) {
  std::string error;
  if (!Load(path, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
}

const ServerLibrary& ServerLibrary::QuillonLink() {
  // Loaded at the first call and never deleted, so the library stays loaded until the program
  // ends.
  static ServerLibrary* library = new ServerLibrary(QUILLONLINK_LIBRARY);
  return *library;
}

const ServerLibrary& ServerLibrary::Hivegate() {
  static ServerLibrary* library = new ServerLibrary(HIVEGATE_LIBRARY);
  return *library;
}

void ServerTest::SetUp() {
  ceplat::LimitInfiniteWaits(kWaitLimitMs);
  EventLog::Get().Clear();
  // Counts are compared with this baseline, not with zero: if an earlier test left doubleCloses at
  // 2, this one passes as long as it stays 2.
  m_baseline = ceplat::GetVerifierCounts();
  m_capture = std::make_unique<DebugCapture>();
}

void ServerTest::TearDown() {
  ceplat::ClearFaults();
  for (const std::string& name : m_devices) ceplat::DeregisterStreamDriver(W(name));
  m_devices.clear();
  m_capture.reset();
  ceplat::VerifierCounts now = ceplat::GetVerifierCounts();
  EXPECT_EQ(now.openDevices, m_baseline.openDevices) << "a device handle leaked";
  EXPECT_EQ(now.openEvents, m_baseline.openEvents) << "an event handle leaked";
  EXPECT_EQ(now.openCriticalSections, m_baseline.openCriticalSections) << "a critical section was left initialised";
  EXPECT_EQ(now.doubleCloses, m_baseline.doubleCloses) << "a handle was closed twice";
  EXPECT_EQ(now.closedHandleUses, m_baseline.closedHandleUses) << "a closed handle was used";
  EXPECT_EQ(now.invalidHandleUses, m_baseline.invalidHandleUses) << "an invalid handle was used";
  EXPECT_EQ(now.criticalSectionMisuses, m_baseline.criticalSectionMisuses) << "a critical section was misused";
  // Asking loads the library if no test has used it yet, so both must be loadable in every program
  // that uses this fixture.
  EXPECT_EQ(ServerLibrary::QuillonLink().CanUnloadNow(), S_OK) << "a QuillonLink object or lock is left";
  EXPECT_EQ(ServerLibrary::Hivegate().CanUnloadNow(), S_OK) << "a Hivegate object or lock is left";
}

std::shared_ptr<FakeDevice> ServerTest::AddDevice(const std::string& name) {
  auto device = std::make_shared<FakeDevice>(name);
  EXPECT_TRUE(ceplat::RegisterStreamDriver(W(name), device)) << name << " already registered";
  m_devices.push_back(name);
  return device;
}

void ServerTest::RemoveDevice(const std::string& name) {
  ceplat::DeregisterStreamDriver(W(name));
  // Forgotten here so that TearDown does not deregister the name a second time.
  std::erase(m_devices, name);
}

namespace {

// One thread watches every StepLimit of the program.
struct Watchdog {
  using Clock = std::chrono::steady_clock;
  struct Step {
    std::string name;
    // A point on the steady clock, so setting the system time neither shortens nor stretches a
    // limit.
    Clock::time_point deadline;
    DWORD limit;
  };
  std::mutex mutex;
  std::condition_variable changed;
  // Keyed by number, not name, because several threads may be in steps of the same name at once.
  std::map<unsigned long long, Step> steps;
  unsigned long long next = 1;

  Watchdog() {
    std::thread([this] {
      std::unique_lock lock(mutex);
      for (;;) {
        // Each wake-up scans all steps afresh for an expired one and the earliest deadline. With
        // steps due in 3 s and 10 s it sleeps 3 s; if the first has ended by then, it finds only
        // the second and sleeps the other 7.
        Clock::time_point first = Clock::time_point::max();
        for (const auto& [id, step] : steps) {
          if (step.deadline <= Clock::now()) {
            std::fprintf(stderr, "test step \"%s\" did not end within %lu ms; ending the test program\n",
                         step.name.c_str(), static_cast<unsigned long>(step.limit));
            std::fflush(stderr);
            // Skips destructors and exit handlers, which could wait on the hung thread; hence the
            // flush before it.
            std::_Exit(124);
          }
          first = std::min(first, step.deadline);
        }
        if (first == Clock::time_point::max()) {
          changed.wait(lock);
        } else {
          changed.wait_until(lock, first);
        }
      }
    }).detach();
  }

  static Watchdog& Get() {
    // Never deleted, because the detached thread uses its members until the process ends.
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
  }
};

}  // namespace

StepLimit::StepLimit(const char* step, DWORD dwMilliseconds) {
  Watchdog& w = Watchdog::Get();
  std::lock_guard lock(w.mutex);
  m_id = w.next++;
  w.steps[m_id] = {step, Watchdog::Clock::now() + std::chrono::milliseconds(dwMilliseconds), dwMilliseconds};
  // The thread may be asleep until a later deadline, or with none at all, and must take the new
  // one into account.
  w.changed.notify_all();
}

StepLimit::~StepLimit() {
  Watchdog& w = Watchdog::Get();
  std::lock_guard lock(w.mutex);
  // No notification is needed: at worst the thread wakes at the old deadline, finds the step gone
  // and sleeps again.
  w.steps.erase(m_id);
}

void JoinWithin(std::thread& thread, const char* step, DWORD dwMilliseconds) {
  StepLimit limit(step, dwMilliseconds);
  thread.join();
}

DWORD WordAt(const std::vector<BYTE>& bytes, size_t offset) {
  // A word must lie wholly inside: in 8 bytes offset 4 is read, offset 5 gives the marker value.
  if (offset + 4 > bytes.size()) return 0xDEADBEEF;
  // Widened before shifting, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
  return static_cast<DWORD>(bytes[offset]) | (static_cast<DWORD>(bytes[offset + 1]) << 8) |
         (static_cast<DWORD>(bytes[offset + 2]) << 16) | (static_cast<DWORD>(bytes[offset + 3]) << 24);
}

void PutWord(BYTE* bytes, size_t offset, DWORD value) {
  // Lowest byte first: 0x0A0B0C0D is stored as 0D 0C 0B 0A. The caller provides room for four
  // bytes.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

std::string TextAt(const std::vector<BYTE>& bytes, size_t offset, size_t cch) {
  WString text;
  // Ends at cch units, a zero unit or the end of the buffer; half a unit is left out, so 5 bytes
  // give at most two characters.
  for (size_t i = 0; i < cch && offset + 2 * i + 1 < bytes.size(); ++i) {
    WCHAR ch = static_cast<WCHAR>(bytes[offset + 2 * i] | (bytes[offset + 2 * i + 1] << 8));
    if (ch == 0) break;
    text.push_back(ch);
  }
  return Utf8(text);
}

bool ZeroFrom(const std::vector<BYTE>& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to && i < bytes.size(); ++i)
    if (bytes[i] != 0) return false;
  // A range running past the buffer is false even when the bytes present are zero: 4 to 8 in 6
  // bytes fails.
  return to <= bytes.size();
}

std::string MakeTempDir(const std::string& prefix) {
  std::string base = std::filesystem::temp_directory_path().string();
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X in place, so the pattern itself becomes the new path.
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

void TempDirTest::SetUp() {
  m_dir = MakeTempDir(m_prefix);
  ASSERT_FALSE(m_dir.empty());
}

void TempDirTest::TearDown() { RemoveTempDir(m_dir); }

std::vector<BYTE> Hex(const std::string& text) {
  std::vector<BYTE> out;
  // The first digit of a pair, -1 while none waits. "9020" gives 0x90 and 0x20; an unpaired last
  // digit is dropped, so "123" gives only 0x12.
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<BYTE>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

__attribute__((noinline)) void PoisonStack() {
  // Volatile keeps the compiler from dropping writes that nothing reads.
  volatile unsigned char area[32 * 1024];
  for (size_t i = 0; i < sizeof(area); ++i) area[i] = 0xCD;
}

}  // namespace testsupport
