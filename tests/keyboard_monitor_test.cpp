// QuillonLink's keyboard-slide monitor through the exports, with fake "KBD1:"
// and "ZVU0:" devices: every path of WaitEvent_QWERTY, StartEvent and
// EndEvent, the slot's state transitions, waits released from another
// thread, and EndEvent racing the waiter's release step.
#include <regex>
#include <thread>

#include "ceplatform_test.h"
#include "quillonlink_support.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

constexpr DWORD kErrorIoDevice = 1117;  // 0x45d
constexpr DWORD kErrorMoreData = 234;

// Adjacent string literals join at compile time, so the prefix is put in front of the text of each
// line. The macro is undefined again after the table.
#define W_(text) "[Quillon]: WaitEvent_QWERTY()" text
const std::string W1 = W_(" [+++]");
const std::string W2 = "GetFromKeyEvent_60";
// The same trace line covers a failed key event and an empty slot: the error is 0x0 when just the
// slot is empty, and 0x8 when CreateEventW was made to fail with 8.
const std::string W3_0 = W_(", [hGetFromKeyEvent | g_hStopQuillon NULL] [dwErr = 0x0].");
const std::string W3_8 = W_(", [hGetFromKeyEvent | g_hStopQuillon NULL] [dwErr = 0x8].");
const std::string W4 = W_(", [Stop listening notify] [g_hStopQuillon], Close event");
const std::string W5 = W_(", [Stop listening notify] [stKeyNotifyInfo.hGetFromKeyEvent], Close event");
// Used as a marker, not as literal text: ExpectEvents recognises an expected entry equal to this
// string and checks the actual line with W6Handles instead.
const std::string W6 = W_(", [hGetFromKeyEvent = 0x%x] [g_hStopQuillon = 0x%x].");  // the shape, see W6Handles
const std::string W7 = W_(", [Event Registration] CreateFile(KBD1:) fail, [last error = 32].");
const std::string W8 = W_(", [Event Registration] [DeviceIoControl].");
const std::string W9 = W_(", [Event Registration] IOCTL(IOCTL_KEYPAD_NOTIFY_ENABLE) [return 0], [last error = 31].");
const std::string W10 = W_(", [Event Registration], Success.");
const std::string W11 = W_(", Wait for event.");
const std::string W12 = W_(", [WaitForMultipleObjects() Failed] [dwErr = 0x6].");
// An error of 1117 shows the hexadecimal digits in lower case.
const std::string W3_45d = W_(", [hGetFromKeyEvent | g_hStopQuillon NULL] [dwErr = 0x45d].");
const std::string W12_45d = W_(", [WaitForMultipleObjects() Failed] [dwErr = 0x45d].");
const std::string W13 = W_(", [Event Notice] [dwRet = 0x0].");
const std::string W14 = W_(", [Event Notice] CreateFile(ZVU0:) fail, [last error = 55].");
const std::string W15 = W_(", [Stop listening key notify] [g_hStopQuillon], Close event");
const std::string W16 = W_(", [Stop listening key notify] [stKeyNotifyInfo.hGetFromKeyEvent], Close event");
const std::string W17 = W_(", [Event Notice] [DeviceIoControl].");
const std::string W18 = W_(", [Event Notice] IOCTL(IOCTL_ZVU_GETEVENTDATA) [return 0], [last error = 21].");
const std::string W19_0 = W_(", [Event Notice] [iIsQWERTYSlideOut = 0] {0: In, 1: Out}.");
const std::string W19_1 = W_(", [Event Notice] [iIsQWERTYSlideOut = 1] {0: In, 1: Out}.");
const std::string W20 = W_(", [Event Notice] [stKeyNotifyInfo.hGetFromKeyEvent], Close event");
const std::string W21 = W_(" [---]");
#undef W_

const std::string S1 = "[Quillon]: StartEvent() [+++]";
const std::string S2 = "[Quillon]: StartEvent(), [Failed] [Last error = 8].";
const std::string S3 = "[Quillon]: StartEvent(), [Start event monitoring].";
const std::string S4 = "[Quillon]: StartEvent() [---]";
const std::string E1 = "[Quillon]: EndEvent() [+++]";
const std::string E2 = "[Quillon]: EventModify()";
const std::string E3 = "[Quillon]: EndEvent(), [Failed] [Last error = 6].";
const std::string E4 = "[Quillon]: EndEvent(), [Stop event monitoring].";
const std::string E5 = "[Quillon]: EndEvent() [---]";

const std::string kOpenKbd = "open KBD1: 0xC0000000 share=3 disp=3 flags=0";
// The requests are sized by their payload: 32 bytes is one KEY_NOTIFY_INFO, and nothing is read
// back.
const std::string kRegister = "ioctl KBD1: 0x000B2028 in=32 out=null";
const std::string kCloseKbd = "close KBD1:";
const std::string kOpenZvu = "open ZVU0: 0xC0000000 share=3 disp=3 flags=0";
// 520 bytes in is room for 260 two-byte characters, holding the key event's name; the 4 bytes out
// are the word whose lowest bit tells the slide position.
const std::string kEventData = "ioctl ZVU0: 0x90200964 in=520 out=4";
const std::string kCloseZvu = "close ZVU0:";

// The two handle values of a W6 line, key event first; false when the line is
// not W6 whole, with both values in lower-case hexadecimal.
bool W6Handles(const std::string& line, DWORD& dwKeyEvent, DWORD& dwStopEvent) {
  // The character class has no upper-case letters, so a value printed as 0x1A fails the match
  // while 0x1a passes. Being static, the pattern is compiled once, on first use.
  static const std::regex shape(
      R"(^\[Quillon\]: WaitEvent_QWERTY\(\), \[hGetFromKeyEvent = 0x([0-9a-f]+)\] \[g_hStopQuillon = 0x([0-9a-f]+)\]\.$)");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return false;
  dwKeyEvent = static_cast<DWORD>(std::stoul(m[1], nullptr, 16));
  dwStopEvent = static_cast<DWORD>(std::stoul(m[2], nullptr, 16));
  return true;
}

// Lists are equal when each expected entry equals the actual one; W6, whose
// handle values vary, is compared by its whole shape.
void ExpectEvents(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The size comparison comes first and the loop condition tests the result, so a shorter expected
  // list is not indexed past its end. The loop also stops at the first mismatch, after which both
  // lists are printed whole.
  bool same = actual.size() == expected.size();
  for (size_t i = 0; same && i < actual.size(); ++i) {
    DWORD dwKey, dwStop;
    same = expected[i] == W6 ? W6Handles(actual[i], dwKey, dwStop) : actual[i] == expected[i];
  }
  if (!same) {
    std::string a, e;
    for (const auto& s : actual) a += "\n  " + s;
    for (const auto& s : expected) e += "\n  " + s;
    ADD_FAILURE() << "events:" << a << "\nexpected:" << e;
  }
}

// What the fake keypad does with a registration.
enum class KeyAction { None, SignalAtOnce };

class MonitorTest : public QuillonLinkTest {
 public:  // the path tables' rows arrange the fakes
  // The base class runs first and the devices are added before ResetFakes, which dereferences both
  // of them.
  void SetUp() override {
    QuillonLinkTest::SetUp();
    m_keypad = AddDevice("KBD1:");
    m_utility = AddDevice("ZVU0:");
    ResetFakes();
  }

  // The keypad registers (and, by default, signals the key event at once);
  // the utility driver answers with m_eventData.
  void ResetFakes() {
    // Also run between the rows of WaitEventPaths: it undoes refused opens and replaces request
    // handlers that a row installed. It leaves m_registrations alone, so that count runs over the
    // whole test.
    m_keyAction = KeyAction::SignalAtOnce;
    m_eventData = 1;
    m_keypad->RefuseOpens(0);
    m_utility->RefuseOpens(0);
    m_keypad->OnRequest([this](const FakeDevice::Request& r) {
      KEY_NOTIFY_INFO info;
      memcpy(&info, r.in, sizeof(info));
      {
        // The count and the handle change under one lock, so a test that has seen the count rise
        // reads the matching handle. The lock is dropped before the notification and the signal.
        std::lock_guard lock(m_mutex);
        ++m_registrations;
        m_lastKeyEvent = info.hGetFromKeyEvent;
      }
      m_registered.notify_all();
      // This runs inside the registration request, before the monitor starts to wait. The event
      // stays set until then, so the wait returns at once and no second thread is needed.
      if (m_keyAction == KeyAction::SignalAtOnce) EventModify(Field32ToHandle(info.hGetFromKeyEvent), EVENT_SET);
      return TRUE;
    });
    m_utility->OnRequest([this](const FakeDevice::Request& r) {
      // Read when the request arrives, so a test can change the answer between two waits without
      // installing a new handler.
      PutWord(r.out, 0, m_eventData.load());
      return TRUE;
    });
  }

  void TearDown() override {
    // Must come before the base TearDown, because it still calls through m_link and the fake
    // keypad. A stop event left open would be found by name by whoever creates it next.
    EmptySlot();
    QuillonLinkTest::TearDown();
  }

  // "empty", "armed" or "stop pending", read through the named event itself.
  static std::string SlotState() {
    // Creating a named event that exists opens it and sets ERROR_ALREADY_EXISTS, so the last error
    // must be read before another call can change it. If nobody held the event, this makes a
    // temporary one, which the CloseHandle below removes again. Another holder of the name, such
    // as a test's own handle, would make the slot look occupied.
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, u"QuillonStopEvent");
    bool existed = GetLastError() == static_cast<DWORD>(ERROR_ALREADY_EXISTS);
    // A zero timeout only samples the state. The event is manual-reset, so a successful wait does
    // not use up the pending stop.
    std::string state = !existed ? "empty" : WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "stop pending" : "armed";
    CloseHandle(h);
    return state;
  }

  // Ends a monitoring period a test left open: a wait that fails at once.
  void EmptySlot() {
    // Faults are cleared first, so that the wait fails at the refused keypad open and takes its
    // release step, which closes the stop event. With the slot already empty the wait fails
    // earlier and changes nothing. Its trace lines stay in the log, so tests clear the log before
    // they measure.
    ceplat::ClearFaults();
    m_keypad->RefuseOpens(ERROR_SHARING_VIOLATION);
    DWORD dwError, dwSlide;
    m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
    m_keypad->RefuseOpens(0);
  }

  HRESULT Start(DWORD* pError = nullptr) {
    DWORD dw = 0;
    // The method refuses a null pointer, so a caller that does not care about the error gets a
    // local variable passed for it.
    return m_link->StartEvent(pError ? pError : &dw);
  }
  HRESULT End(DWORD* pError = nullptr) {
    DWORD dw = 0;
    return m_link->EndEvent(pError ? pError : &dw);
  }

  void WaitForRegistration(int count) {
    StepLimit limit("waiting for the key registration");
    std::unique_lock lock(m_mutex);
    // The predicate is tested before blocking, so a registration that already happened is not
    // missed. The count is the total since the fixture was set up, not since this call.
    m_registered.wait(lock, [&] { return m_registrations >= count; });
  }

  std::shared_ptr<FakeDevice> m_keypad;
  std::shared_ptr<FakeDevice> m_utility;
  // Atomic because the request handler may run on a waiter thread while the test thread holds the
  // fixture.
  std::atomic<KeyAction> m_keyAction{KeyAction::SignalAtOnce};
  std::atomic<DWORD> m_eventData{1};
  std::mutex m_mutex;
  std::condition_variable m_registered;
  // This and m_lastKeyEvent are guarded by m_mutex.
  int m_registrations = 0;
  DWORD m_lastKeyEvent = 0;
};

struct WaitRow {
  const char* name;
  bool start;  // StartEvent first
  // Runs after StartEvent and after the log is cleared, so an injected CreateEventW fault hits the
  // key event and not the stop event.
  std::function<void(MonitorTest&)> arrange;
  std::vector<std::string> events;
  DWORD error;
  DWORD slideOut;
  // The expected SlotState text: "armed" means that the monitoring period survives the wait,
  // "empty" that it ended.
  const char* slotAfter;
  HRESULT hr;
};

TEST_F(MonitorTest, WaitEventPaths) {
  // The events shared by the paths that get as far as the wait; join adds what follows. It takes
  // its first list by value, so this one stays unchanged from row to row.
  const std::vector<std::string> kToWait = {W1, W2, W6, kOpenKbd, W8, kRegister, W10, kCloseKbd, W11};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the failure and stop rows the closing lines follow from what existed: W4 (or W15) for the
  // stop event, W5 (or W16) for the key event. A failed key event with a started slot thus gives
  // W4 alone, an empty slot gives W5 alone, and with neither there is no closing line. A
  // successful notice closes just the key event (W20) and leaves the slot armed.
  const WaitRow rows[] = {
      {"key event not created",
       true,
       [](MonitorTest&) { ceplat::FailCall("CreateEventW", 8); },
       {W1, W2, W3_8, W4},
       1,
       0,
       "empty",
       S_FALSE},
      {"key event not created, error 1117",
       true,
       [](MonitorTest&) { ceplat::FailCall("CreateEventW", kErrorIoDevice); },
       {W1, W2, W3_45d, W4},
       1,
       0,
       "empty",
       S_FALSE},
      {"slot empty", false, [](MonitorTest&) {}, {W1, W2, W3_0, W5}, 1, 0, "empty", S_FALSE},
      {"key event not created and slot empty",
       false,
       [](MonitorTest&) { ceplat::FailCall("CreateEventW", 8); },
       {W1, W2, W3_8},
       1,
       0,
       "empty",
       S_FALSE},
      {"KBD1: cannot be opened",
       true,
       [](MonitorTest& t) { t.m_keypad->RefuseOpens(ERROR_SHARING_VIOLATION); },
       {W1, W2, W6, kOpenKbd, W7, W4, W5},
       1,
       0,
       "empty",
       S_FALSE},
      {"KBD1: opens as a null handle",
       true,
       [](MonitorTest&) { ceplat::FailOpenWithNull(ERROR_SHARING_VIOLATION); },
       {W1, W2, W6, W7, W4, W5},
       1,
       0,
       "empty",
       S_FALSE},
      {"registration rejected",
       true,
       [](MonitorTest& t) { t.m_keypad->RejectAll(ERROR_GEN_FAILURE); },
       {W1, W2, W6, kOpenKbd, W8, kRegister, W9, kCloseKbd, W4, W5},
       1,
       0,
       "empty",
       S_FALSE},
      {"wait failed", true, [](MonitorTest&) { ceplat::FailCall("WaitForMultipleObjects", ERROR_INVALID_HANDLE); },
       join(kToWait, {W12, W4, W5}), 1, 0, "empty", S_FALSE},
      {"wait failed, error 1117", true,
       [](MonitorTest&) { ceplat::FailCall("WaitForMultipleObjects", kErrorIoDevice); },
       join(kToWait, {W12_45d, W4, W5}), 1, 0, "empty", S_FALSE},
      {"stop", true,
       [](MonitorTest& t) {
         // The stop is already pending when the wait begins. The key event must stay unsignalled,
         // since a notice would win over the stop, and the log is cleared to drop the lines of
         // EndEvent.
         t.m_keyAction = KeyAction::None;
         t.End();
         EventLog::Get().Clear();
       },
       join(kToWait, {W4, W5}), 0, 0, "empty", S_OK},
      {"notice, ZVU0: cannot be opened", true, [](MonitorTest& t) { t.m_utility->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       join(kToWait, {W13, kOpenZvu, W14, W15, W16}), 1, 0, "empty", S_FALSE},
      {"notice, ZVU0: opens as a null handle", true,
       // The keypad's open passes; the utility driver's, after the notice, gives null.
       [](MonitorTest&) { ceplat::FailOpenWithNull(ERROR_DEV_NOT_EXIST, 1, 1); }, join(kToWait, {W13, W14, W15, W16}),
       1, 0, "empty", S_FALSE},
      {"notice, event-data request failed", true, [](MonitorTest& t) { t.m_utility->RejectAll(ERROR_NOT_READY); },
       join(kToWait, {W13, kOpenZvu, W17, kEventData, W18, kCloseZvu, W4, W5}), 1, 0, "empty", S_FALSE},
      {"notice", true, [](MonitorTest&) {}, join(kToWait, {W13, kOpenZvu, W17, kEventData, W19_1, kCloseZvu, W20, W21}),
       0, 1, "armed", S_OK},
      {"notice after a registration that left a last error: W13 shows the wait's result", true,
       [](MonitorTest& t) {
         // The request succeeds but leaves 234 (0xea) as the last error. W13 must still show 0x0,
         // the wait's own result, and not this leftover.
         t.m_keypad->OnRequest([](const FakeDevice::Request& r) {
           KEY_NOTIFY_INFO info;
           memcpy(&info, r.in, sizeof(info));
           EventModify(Field32ToHandle(info.hGetFromKeyEvent), EVENT_SET);
           SetLastError(kErrorMoreData);
           return TRUE;
         });
       },
       join(kToWait, {W13, kOpenZvu, W17, kEventData, W19_1, kCloseZvu, W20, W21}), 0, 1, "armed", S_OK},
  };
  for (const WaitRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.start) {
      ASSERT_EQ(Start(), S_OK);
    }
    EventLog::Get().Clear();
    row.arrange(*this);
    DWORD dwError = kPoison, dwSlide = kPoison;
    EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), row.hr);
    // Must precede SlotState, which calls CreateEventW itself and would meet a fault that is still
    // set.
    ceplat::ClearFaults();
    ExpectEvents(Rendered(), row.events);
    EXPECT_EQ(dwError, row.error);
    EXPECT_EQ(dwSlide, row.slideOut);
    EXPECT_EQ(SlotState(), row.slotAfter);
    // Notice rows leave the slot armed, so it is emptied here; otherwise a later row that expects
    // an empty slot would start with a stop event in it.
    EmptySlot();
    ResetFakes();
  }
}

struct StartEndRow {
  const char* name;
  const char* slotBefore;  // "empty", "armed" or "stop pending"
  bool end;                // EndEvent, else StartEvent
  // Set after slotBefore has been reached, so the StartEvent and EndEvent calls that prepare the
  // slot are not affected by it.
  const char* fault;       // a platform call that fails, or null
  DWORD faultError;
  std::vector<std::string> lines;
  DWORD error;
  const char* slotAfter;
  HRESULT hr;
};

// A failed signal empties the slot whether or not a stop was pending, while starting twice or
// stopping twice changes nothing and reports success.
TEST_F(MonitorTest, StartAndEndEventPaths) {
  const StartEndRow rows[] = {
      {"StartEvent, slot empty, event created", "empty", false, nullptr, 0, {S1, S3, S4}, 0, "armed", S_OK},
      {"StartEvent, creation failed", "empty", false, "CreateEventW", 8, {S1, S2}, 1, "empty", S_FALSE},
      {"StartEvent, slot armed", "armed", false, nullptr, 0, {S1, S4}, 0, "armed", S_OK},
      {"StartEvent, stop pending", "stop pending", false, nullptr, 0, {S1, S4}, 0, "stop pending", S_OK},
      {"EndEvent, slot empty", "empty", true, nullptr, 0, {E1, E5}, 0, "empty", S_OK},
      {"EndEvent, event signalled", "armed", true, nullptr, 0, {E1, E2, E4, E5}, 0, "stop pending", S_OK},
      {"EndEvent, stop already pending", "stop pending", true, nullptr, 0, {E1, E2, E4, E5}, 0, "stop pending", S_OK},
      {"EndEvent, signalling failed", "armed", true, "EventModify", 6, {E1, E2, E3}, 1, "empty", S_FALSE},
      {"EndEvent, signalling failed with a stop pending",
       "stop pending",
       true,
       "EventModify",
       6,
       {E1, E2, E3},
       1,
       "empty",
       S_FALSE},
  };
  for (const StartEndRow& row : rows) {
    SCOPED_TRACE(row.name);
    // "stop pending" passes through both conditions: StartEvent arms the slot, then EndEvent
    // signals it. "armed" takes the first step alone.
    if (std::string(row.slotBefore) != "empty") {
      ASSERT_EQ(Start(), S_OK);
    }
    if (std::string(row.slotBefore) == "stop pending") {
      ASSERT_EQ(End(), S_OK);
    }
    // Confirms the starting state while no fault is set, because the probe uses CreateEventW, one
    // of the calls a row can make fail.
    ASSERT_EQ(SlotState(), row.slotBefore);
    EventLog::Get().Clear();
    if (row.fault) ceplat::FailCall(row.fault, row.faultError);
    DWORD dwError = kPoison;
    EXPECT_EQ(row.end ? m_link->EndEvent(&dwError) : m_link->StartEvent(&dwError), row.hr);
    ceplat::ClearFaults();
    EXPECT_EQ(Lines(), row.lines);
    EXPECT_EQ(dwError, row.error);
    EXPECT_EQ(SlotState(), row.slotAfter);
    EmptySlot();
  }
}

TEST_F(MonitorTest, NullOutPointersAreRefusedBeforeAnythingHappens) {
  DWORD dw = kPoison;
  EXPECT_EQ(m_link->StartEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->EndEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(nullptr, &dw), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dw, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(nullptr, nullptr), E_INVALIDARG);
  // The valid pointer in the mixed calls must stay untouched too: the check of both pointers comes
  // before any write.
  EXPECT_EQ(dw, kPoison);
  EXPECT_TRUE(Rendered().empty());
  EXPECT_EQ(SlotState(), "empty");
}

TEST_F(MonitorTest, TheRegistrationAndTheEventDataRequestCarryTheirWireBytes) {
  ASSERT_EQ(Start(), S_OK);
  EventLog::Get().Clear();
  DWORD dwError = 0, dwSlide = 0;
  ASSERT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  std::vector<Record> registrations = EventLog::Get().Requests("KBD1:");
  ASSERT_EQ(registrations.size(), 1u);
  const std::vector<BYTE>& info = registrations[0].input;
  ASSERT_EQ(info.size(), 32u);
  // The handle differs from run to run, so it is read from the request at offset 16 and placed
  // into the expected bytes; the other 28 bytes are compared as fixed values.
  DWORD dwKeyEvent = WordAt(info, 16);
  EXPECT_NE(dwKeyEvent, 0u);
  std::vector<BYTE> expected = Hex("3C000000 9B000000 01000000 00000100 00000000 00000000 00000000 00000000");
  PutWord(expected.data(), 16, dwKeyEvent);
  EXPECT_EQ(info, expected);
  EXPECT_FALSE(registrations[0].hasBytesReturned);

  std::vector<Record> eventData = EventLog::Get().Requests("ZVU0:");
  ASSERT_EQ(eventData.size(), 1u);
  EXPECT_EQ(TextAt(eventData[0].input, 0), "GetFromKeyEvent_60");
  // The name has 18 characters of two bytes, so it ends at byte 36, and the rest of the 520-byte
  // buffer must be zero.
  EXPECT_TRUE(ZeroFrom(eventData[0].input, 2 * 18, 520));
  // The output word is cleared before the request, so a driver that writes nothing would not leave
  // a stray value to be read as the slide.
  EXPECT_EQ(eventData[0].outputBefore, Hex("00000000"));
  EXPECT_FALSE(eventData[0].hasBytesReturned);

  // W6 names the registered key event and the stop event in the slot, which
  // stays open after a notice.
  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 3u);
  DWORD dwShownKey = 0, dwShownStop = 0;
  ASSERT_TRUE(W6Handles(lines[2], dwShownKey, dwShownStop)) << lines[2];
  EXPECT_EQ(dwShownKey, dwKeyEvent);
  WString name;
  // Looking up the name needs a live handle. That works here because a notice, unlike a stop or a
  // failure, leaves the stop event open.
  EXPECT_TRUE(ceplat::GetEventName(Field32ToHandle(dwShownStop), name));
  EXPECT_EQ(Utf8(name), "QuillonStopEvent");
}

TEST_F(MonitorTest, OnlyBitZeroOfTheEventDataWordTellsTheSlide) {
  const struct {
    DWORD word;
    DWORD slideOut;
  } rows[] = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {0xFFFFFFFE, 0}, {0xFFFFFFFF, 1}};
  // One StartEvent serves all the rows, since a notice leaves the slot armed for the next wait.
  ASSERT_EQ(Start(), S_OK);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    EventLog::Get().Clear();
    m_eventData = row.word;
    DWORD dwError = kPoison, dwSlide = kPoison;
    EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
    EXPECT_EQ(dwSlide, row.slideOut);
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    // Lines holds trace lines without device events, so a notice ends in W19, W20, W21 and the
    // slide line is third from the end.
    EXPECT_EQ(lines[lines.size() - 3], row.slideOut ? W19_1 : W19_0);
  }
}

TEST_F(MonitorTest, SuccessiveNoticesUseTheSameStopEvent) {
  ASSERT_EQ(Start(), S_OK);
  std::string firstW6;
  for (int i = 0; i < 3; ++i) {
    EventLog::Get().Clear();
    DWORD dwError = kPoison, dwSlide = kPoison;
    EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 3u);
    // Cut down to the stop event's part, because the key event is created anew for each wait and
    // its handle value may differ.
    std::string w6 = lines[2].substr(lines[2].find("[g_hStopQuillon"));
    if (i == 0) firstW6 = w6;
    EXPECT_EQ(w6, firstW6);
    EXPECT_EQ(lines.back(), W21);
    EXPECT_EQ(SlotState(), "armed");
  }
}

TEST_F(MonitorTest, AStopRequestedWhileNobodyWaitsEndsTheNextWaitAndTheSlot) {
  // Without this the keypad would signal the key event during registration, and the wait would end
  // in a notice instead of the stop.
  m_keyAction = KeyAction::None;
  ASSERT_EQ(Start(), S_OK);
  ASSERT_EQ(End(), S_OK);
  ASSERT_EQ(End(), S_OK);  // two stops before a wait are observed as one
  DWORD dwError = kPoison, dwSlide = kPoison;
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  EXPECT_EQ(dwError, 0u);
  EXPECT_EQ(dwSlide, 0u);
  EXPECT_EQ(SlotState(), "empty");
  // The monitoring period is over: the next wait fails at once.
  EventLog::Get().Clear();
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_FALSE);
  EXPECT_EQ(Rendered(), (std::vector<std::string>{W1, W2, W3_0, W5})) << "no device is opened with the slot empty";
  // And EndEvent has nothing to signal.
  EventLog::Get().Clear();
  EXPECT_EQ(End(), S_OK);
  EXPECT_EQ(Lines(), (std::vector<std::string>{E1, E5}));
}

TEST_F(MonitorTest, AFailureAfterStartEndsTheMonitoringPeriod) {
  ASSERT_EQ(Start(), S_OK);
  ASSERT_EQ(End(), S_OK);  // stop pending, then a failure before the wait
  m_keypad->RefuseOpens(ERROR_SHARING_VIOLATION);
  DWORD dwError = kPoison, dwSlide = kPoison;
  // The refused open is met before the wait, so the pending stop is not reported as S_OK; the
  // release step closes the event and the stop goes with it.
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_FALSE);
  EXPECT_EQ(SlotState(), "empty");
  EventLog::Get().Clear();
  EXPECT_EQ(End(), S_OK);
  EXPECT_EQ(Lines(), (std::vector<std::string>{E1, E5}));
}

TEST_F(MonitorTest, WhenTheKeyEventAndTheStopAreBothSignalledTheNoticeWins) {
  ASSERT_EQ(Start(), S_OK);
  ASSERT_EQ(End(), S_OK);
  DWORD dwError = kPoison, dwSlide = kPoison;
  // Both events are set by the time the wait starts. WaitForMultipleObjects reports the lowest
  // signalled index, and the key event is at index 0, as the 0x0 in W13 shows.
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  EXPECT_EQ(dwSlide, 1u);
  EXPECT_EQ(Lines().back(), W21);
  EXPECT_EQ(SlotState(), "stop pending");
  // The keypad no longer signals, so the stop left over from the first wait is what ends the
  // second.
  m_keyAction = KeyAction::None;
  EventLog::Get().Clear();
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  EXPECT_EQ(Lines().back(), W5);
  EXPECT_EQ(SlotState(), "empty");
}

TEST_F(MonitorTest, AWaitIsReleasedByEndEventFromAnotherThread) {
  m_keyAction = KeyAction::None;
  ASSERT_EQ(Start(), S_OK);
  DWORD dwError = kPoison, dwSlide = kPoison;
  HRESULT hr = E_FAIL;
  // Must exist before the thread starts, or the waiter could pass the call before the pause is in
  // place.
  ceplat::PausePoint wait("WaitForMultipleObjects");
  std::thread waiter([&] { hr = m_link->WaitEvent_QWERTY(&dwError, &dwSlide); });
  ASSERT_TRUE(wait.WaitReached(kWaitLimitMs));
  EXPECT_EQ(Lines().back(), W11) << "the line comes before the wait";
  wait.Release();
  WaitForRegistration(1);
  // The waiter may or may not be blocked yet. It makes no difference, since the stop event stays
  // signalled until the waiter consumes it.
  EXPECT_EQ(End(), S_OK);
  JoinWithin(waiter, "the waiter released by EndEvent");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(dwError, 0u);
  EXPECT_EQ(SlotState(), "empty");
}

TEST_F(MonitorTest, ANoticeSignalledFromAnotherThreadReachesTheWaiter) {
  m_keyAction = KeyAction::None;
  m_eventData = 0;
  ASSERT_EQ(Start(), S_OK);
  DWORD dwError = kPoison, dwSlide = kPoison;
  HRESULT hr = E_FAIL;
  std::thread waiter([&] { hr = m_link->WaitEvent_QWERTY(&dwError, &dwSlide); });
  // Until the registration arrives there is no key event handle to signal; afterwards the waiter
  // keeps the event open until its wait ends.
  WaitForRegistration(1);
  DWORD dwKeyEvent;
  {
    std::lock_guard lock(m_mutex);
    dwKeyEvent = m_lastKeyEvent;
  }
  // The driver signals the key event it was given.
  EXPECT_TRUE(EventModify(Field32ToHandle(dwKeyEvent), EVENT_SET));
  JoinWithin(waiter, "the waiter released by the key event");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(dwSlide, 0u);
  EXPECT_EQ(SlotState(), "armed");
}

TEST_F(MonitorTest, ThousandsOfNoticesLeaveTheOpenHandlesWhereTheyStarted) {
  ASSERT_EQ(Start(), S_OK);
  // Taken after StartEvent, so the stop event counts on both sides and any difference comes from
  // the waits.
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  for (int i = 0; i < 3000; ++i) {
    DWORD dwError = kPoison, dwSlide = kPoison;
    ASSERT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
    // Takes effect at the next wait and alternates the slide bit, so both results are covered.
    m_eventData = static_cast<DWORD>(i);
    if (i % 500 == 0) EventLog::Get().Clear();
  }
  ceplat::VerifierCounts after = ceplat::GetVerifierCounts();
  EXPECT_EQ(after.OpenHandles(), before.OpenHandles());
  EXPECT_EQ(after.Violations(), before.Violations());
}

// EndEvent from one thread while the waiter's release step closes the stop
// event on another: every handle must be closed once and never signalled
// after it was closed. Run under ThreadSanitizer in CI.
TEST_F(MonitorTest, EndEventRacingTheReleaseStepClosesEveryHandleOnce) {
  // With no key signal, a wait that reaches its blocking call depends on the stopper thread to end
  // it, which brings EndEvent and the release step close together in each cycle.
  m_keyAction = KeyAction::None;
  constexpr int kCycles = 400;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      DWORD dwError = 0;
      m_link->EndEvent(&dwError);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kCycles; ++i) {
    DWORD dwError = kPoison, dwSlide = kPoison;
    ASSERT_EQ(Start(&dwError), S_OK);
    HRESULT hr = m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
    // Either outcome is accepted, because the timing decides it; the handle counters after the
    // loop are the real check.
    ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
    if (i % 50 == 0) EventLog::Get().Clear();
  }
  done = true;
  JoinWithin(stopper, "the thread calling EndEvent");
  ceplat::VerifierCounts counts = ceplat::GetVerifierCounts();
  EXPECT_EQ(counts.doubleCloses, 0u);
  EXPECT_EQ(counts.closedHandleUses, 0u);
}

// StartEvent on one thread while another enters WaitEvent_QWERTY, whose
// keypad open is refused so that each wait takes the slot and returns at
// once: the slot is read and written by both, and every handle is closed
// once. Its data races are what ThreadSanitizer looks for in the tsan suite.
TEST_F(MonitorTest, StartEventBesideAWaitThatReturnsAtOnceClosesEveryHandleOnce) {
  m_keypad->RefuseOpens(ERROR_SHARING_VIOLATION);
  constexpr int kWaits = 400;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread starter([&] {
    while (!done.load()) {
      DWORD dwError = kPoison;
      if (m_link->StartEvent(&dwError) != S_OK || dwError != 0) ++failures;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kWaits; ++i) {
    DWORD dwError = kPoison, dwSlide = kPoison;
    if (m_link->WaitEvent_QWERTY(&dwError, &dwSlide) != S_FALSE || dwError != 1) ++failures;
    if (i % 50 == 0) EventLog::Get().Clear();
  }
  done = true;
  JoinWithin(starter, "the thread calling StartEvent");
  EXPECT_EQ(failures.load(), 0);
  ceplat::VerifierCounts counts = ceplat::GetVerifierCounts();
  EXPECT_EQ(counts.doubleCloses, 0u);
  EXPECT_EQ(counts.closedHandleUses, 0u);
}

// The stop event is named, so other holders share it: the waiter that
// consumes a stop resets it before closing its own handle, and no other
// holder sees that stop again.
TEST_F(MonitorTest, AConsumedStopIsResetForEveryOtherHolderOfTheEvent) {
  m_keyAction = KeyAction::None;
  // Created before StartEvent, which then opens this same event. While this handle is open the
  // name exists, so SlotState could not report "empty"; the test looks through hOther instead.
  HANDLE hOther = CreateEventW(nullptr, TRUE, FALSE, u"QuillonStopEvent");
  ASSERT_NE(hOther, nullptr);
  ASSERT_EQ(Start(), S_OK);
  ASSERT_EQ(End(), S_OK);
  EXPECT_EQ(WaitForSingleObject(hOther, 0), WAIT_OBJECT_0) << "the other holder sees the stop while it is pending";
  DWORD dwError = kPoison, dwSlide = kPoison;
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  EXPECT_EQ(Lines().back(), W5);
  // This handle keeps the event alive after the waiter closes its own, so closing alone would
  // leave it signalled. The timeout shows that it was reset.
  EXPECT_EQ(WaitForSingleObject(hOther, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a consumed stop is not seen again";
  CloseHandle(hOther);
}

// The interleaving that the slot's guard exists for, made to happen: EndEvent
// has read the stop event from the slot and is about to signal it while the
// waiter, whose keypad open failed, runs its release step. The release step
// must not take and close the event until EndEvent is done with it.
TEST_F(MonitorTest, TheReleaseStepWaitsForAnEndEventThatIsSignallingTheStopEvent) {
  m_keyAction = KeyAction::None;
  m_keypad->RefuseOpens(ERROR_SHARING_VIOLATION);
  ASSERT_EQ(Start(), S_OK);
  DWORD dwWaitError = kPoison, dwSlide = kPoison, dwEndError = kPoison;
  HRESULT hrWait = E_FAIL, hrEnd = E_FAIL;
  std::atomic<bool> waiterDone{false};

  // The waiter, held at its keypad open: past the slot read of its wait list.
  auto open = std::make_unique<ceplat::PausePoint>("CreateFileW");
  std::thread waiter([&] {
    hrWait = m_link->WaitEvent_QWERTY(&dwWaitError, &dwSlide);
    waiterDone = true;
  });
  ASSERT_TRUE(open->WaitReached(kWaitLimitMs));

  // EndEvent, held between its read of the slot and the signal.
  ceplat::PausePoint signal("EventModify");
  std::thread ender([&] { hrEnd = m_link->EndEvent(&dwEndError); });
  ASSERT_TRUE(signal.WaitReached(kWaitLimitMs));

  // The waiter goes on into its release step. It either waits for the guard
  // (and comes to Sleep while it waits) or, unguarded, closes the stop event.
  ceplat::PausePoint close("CloseHandle");
  // Both pauses are set while the waiter is still held at its open, so it cannot slip past them.
  // EndEvent is parked in EventModify, and so it is the waiter that reaches whichever comes first.
  ceplat::PausePoint sleep("Sleep");
  open.reset();
  {
    StepLimit limit("the waiter's release step");
    // Ends on the first of three signs: Sleep means the waiter is waiting for the guard, the other
    // two that it went on. With no keypad handle to close, its first CloseHandle would be for the
    // stop event.
    while (!waiterDone && !close.Reached() && !sleep.Reached())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(close.Reached() || waiterDone) << "the release step closed the stop event that EndEvent was signalling";
  close.Release();
  sleep.Release();
  // Each pause must be released before the joins. The waiter depends on EndEvent finishing, and
  // EndEvent cannot finish while it is held here.
  signal.Release();
  JoinWithin(ender, "EndEvent");
  JoinWithin(waiter, "the waiter");
  EXPECT_EQ(hrEnd, S_OK);
  EXPECT_EQ(dwEndError, 0u);
  // The wait reports the refused keypad open, although EndEvent succeeded in signalling in the
  // meantime.
  EXPECT_EQ(hrWait, S_FALSE);
  EXPECT_EQ(SlotState(), "empty");
}

}  // namespace
