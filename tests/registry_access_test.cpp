// Hivegate's four registry methods through the exports, against a fake
// "\ZVR0:" that records each request's bytes and answers from a script.
#include <thread>

#include "hivegate_support.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

const std::string kOpen = "open \\ZVR0: 0xC0000000 share=0 disp=3 flags=0";
// The input buffer is null and the 1576-byte record travels both ways in the output buffer. A read
// and a write differ in the request code alone.
const std::string kGet = "ioctl \\ZVR0: 0xC0200004 in=null out=1576";
const std::string kSet = "ioctl \\ZVR0: 0xC0200008 in=null out=1576";
const std::string kClose = "close \\ZVR0:";

// How the fake registry driver answers one request.
struct Reply {
  // The tables below fill a Reply by position, as in {false, 2, 99, u"ninety-nine", false}, so the
  // order of these fields matters.
  bool fail = false;      // the request fails; the record is not written
  DWORD dwError = 0;      // written into the record
  DWORD dwData = 0;       // written for a number read
  WString text;           // written for a text read
  bool fillData = false;  // szData filled with 'x' to its last unit, no terminator
};

class RegistryTest : public HivegateTest {
 protected:
  void SetUp() override {
    HivegateTest::SetUp();
    m_registry = AddDevice("\\ZVR0:");
    // The handler looks at m_reply when a request arrives, so a test changes the answer by
    // assigning m_reply and need not install a handler again.
    m_registry->OnRequest([this](const FakeDevice::Request& r) {
      if (m_reply.fail) {
        // This error must not turn up in the trace: the failure test expects the number from the
        // record, which stays 0 here.
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
      }
      // Offsets follow from the layout: root key at 0, three text fields of 260 units (520 bytes)
      // at 4, 524 and 1048, the type at 1044 between the last two, the data at 1568 and the error
      // at 1572, which ends the record at 1576.
      PutWord(r.out, 1572, m_reply.dwError);
      PutWord(r.out, 1568, m_reply.dwData);
      auto* szData = reinterpret_cast<WCHAR*>(r.out + 1048);
      if (m_reply.fillData) {
        // 260 units fill bytes 1048 to 1567, right up to the data word.
        for (int i = 0; i < 260; ++i) szData[i] = u'x';
      } else if (!m_reply.text.empty()) {
        // The terminator is copied too. A text of 259 units thus takes 520 bytes and just fits; a
        // longer one would run into the data word. An empty text writes nothing and leaves the
        // field as the method sent it.
        memcpy(szData, m_reply.text.c_str(), 2 * (m_reply.text.size() + 1));
      }
      return TRUE;
    });
    ASSERT_EQ(Init(), 1);
    // Drops what Init logged, so that a test sees only the events of its own calls.
    EventLog::Get().Clear();
  }

  // Expects exactly one request since the log was last cleared. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value, and hands back an empty Record when there
  // is none rather than index an empty vector.
  Record OnlyRequest() {
    std::vector<Record> requests = EventLog::Get().Requests("\\ZVR0:");
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Record{} : requests[0];
  }

  std::shared_ptr<FakeDevice> m_registry;
  Reply m_reply;
};

// The trace line a failing method writes, checked whole: level E, the
// repository-relative source path, the statement's own line, CR LF.
void ExpectFailureTrace(const std::vector<std::string>& lines, const std::string& text) {
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(lines.size(), 1u);
  TraceLine t;
  ASSERT_TRUE(ParseTrace(lines[0], t)) << lines[0];
  EXPECT_EQ(t.level, "E");
  EXPECT_EQ(t.file, "hivegate/src/registry_access.cpp");
  EXPECT_EQ(t.text, text);
  // Turns the expected text back into the source's format: "RegistryGetDword Error code = 2" is
  // cut after '=' and becomes "RegistryGetDword Error code = %d". The text must contain '=', or
  // nothing but " %d" is left to search for.
  std::string format = text.substr(0, text.find('=') + 1) + " %d";
  std::vector<int> statements = SourceLinesHolding(t.file, format);
  // The format has to occur on a single source line, otherwise the line number compared next would
  // be ambiguous.
  ASSERT_EQ(statements.size(), 1u) << format;
  EXPECT_EQ(t.line, statements[0]);
}

TEST_F(RegistryTest, GetDwordReadsTheValue) {
  m_reply.dwData = 0x12345678;
  DWORD dwValue = kPoison, dwResult = kPoison;
  EXPECT_EQ(m_gate->RegistryGetDword(HG_ROOT_LOCAL_MACHINE, u"Software\\Test", u"Number", &dwValue, &dwResult), S_OK);
  EXPECT_EQ(dwValue, 0x12345678u);
  EXPECT_EQ(dwResult, 1u);
  // The device is opened and closed within the one call; no handle is kept for the next.
  EXPECT_EQ(Rendered(), (std::vector<std::string>{kOpen, kGet, kClose}));
}

TEST_F(RegistryTest, EachMethodSendsItsExactRecordThroughTheOutputBufferAlone) {
  const struct {
    const char* name;
    std::function<HRESULT(IHivegate*, DWORD*)> call;
    // The root index becomes the low digit of the key: 0 to 3 map to 0x80000000 to 0x80000003.
    DWORD hKey;
    DWORD dwType;
    DWORD dwData;
    const char* szData;
    std::string request;
  } rows[] = {
      {"RegistryGetDword",
       [](IHivegate* g, DWORD* r) {
         DWORD v;
         return g->RegistryGetDword(0, u"A\\B", u"Val", &v, r);
       },
       0x80000000, 0, 0, "", kGet},
      {"RegistrySetDword", [](IHivegate* g, DWORD* r) { return g->RegistrySetDword(1, u"A\\B", u"Val", 0xCAFE, r); },
       0x80000001, 0, 0xCAFE, "", kSet},
      {"RegistryGetString",
       [](IHivegate* g, DWORD* r) {
         WCHAR sz[HG_TEXT_CCH];
         return g->RegistryGetString(2, u"A\\B", u"Val", sz, r);
       },
       0x80000002, 1, 0, "", kGet},
      {"RegistrySetString", [](IHivegate* g, DWORD* r) { return g->RegistrySetString(3, u"A\\B", u"Val", u"text", r); },
       0x80000003, 1, 0, "text", kSet},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    DWORD dwResult = kPoison;
    EXPECT_EQ(row.call(m_gate.Get(), &dwResult), S_OK);
    EXPECT_EQ(dwResult, 1u);
    EXPECT_EQ(Rendered(), (std::vector<std::string>{kOpen, row.request, kClose}));
    Record r = OnlyRequest();
    // This has to be the buffer as it was before the driver answered: the handler writes 0 over
    // the data word, yet the RegistrySetDword row expects 0xCAFE there.
    const std::vector<BYTE>& rec = r.outputBefore;
    ASSERT_EQ(rec.size(), 1576u);
    EXPECT_FALSE(r.hasBytesReturned);
    // Expected bytes from the wire format: root key, the texts terminated and
    // zero after, the type, the data, dwError 0.
    std::vector<BYTE> expected(1576, 0);
    PutWord(expected.data(), 0, row.hKey);
    auto putText = [&](size_t offset, const std::string& s) {
      // Sets the low byte of each unit and leaves the high byte 0, which is UTF-16LE for ASCII.
      // "Val" at 524 puts its letters at 524, 526 and 528.
      for (size_t i = 0; i < s.size(); ++i) expected[offset + 2 * i] = static_cast<BYTE>(s[i]);
    };
    putText(4, "A\\B");
    putText(524, "Val");
    PutWord(expected.data(), 1044, row.dwType);
    putText(1048, row.szData);
    PutWord(expected.data(), 1568, row.dwData);
    // Comparing the whole record also catches stray bytes behind a terminator.
    EXPECT_EQ(rec, expected);
  }
}

TEST_F(RegistryTest, RefusedArgumentsWriteNothingAndOpenNothing) {
  // One unit at the bound and one past it.
  const WString k256(256, u'k'), k257(257, u'k');
  const struct {
    const char* name;
    DWORD root;
    const WCHAR* subKey;
    const WCHAR* valueName;
    const WCHAR* text;  // for RegistrySetString
  } rows[] = {
      {"root index 4", 4, u"k", u"v", u"t"},
      {"root index far above", 0xFFFFFFFF, u"k", u"v", u"t"},
      {"key path of 257 units", 2, k257.c_str(), u"v", u"t"},
      {"value name of 257 units", 2, u"k", k257.c_str(), u"t"},
      {"null key path", 2, nullptr, u"v", u"t"},
      {"null value name", 2, u"k", nullptr, u"t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    DWORD dwValue = kPoison, dwResult = kPoison;
    WCHAR szValue[HG_TEXT_CCH] = u"poison";
    // A refusal still returns S_OK. The caller can tell it only by dwResult, which keeps its old
    // value.
    EXPECT_EQ(m_gate->RegistryGetDword(row.root, row.subKey, row.valueName, &dwValue, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistrySetDword(row.root, row.subKey, row.valueName, 1, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistryGetString(row.root, row.subKey, row.valueName, szValue, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistrySetString(row.root, row.subKey, row.valueName, row.text, &dwResult), S_OK);
    EXPECT_EQ(dwValue, kPoison);
    EXPECT_EQ(dwResult, kPoison);
    EXPECT_EQ(Utf8(szValue), "poison");
    // No open was logged, so the arguments are checked before the device is touched.
    EXPECT_TRUE(Rendered().empty());
  }
  // The text of RegistrySetString has the same bound, and a null text is refused.
  for (const WCHAR* text : {k257.c_str(), static_cast<const WCHAR*>(nullptr)}) {
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->RegistrySetString(2, u"k", u"v", text, &dwResult), S_OK);
    EXPECT_EQ(dwResult, kPoison);
  }
  // Missing required pointers.
  DWORD dwResult = kPoison, dwValue = kPoison;
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", nullptr, &dwResult), S_OK);
  EXPECT_EQ(m_gate->RegistryGetString(2, u"k", u"v", nullptr, &dwResult), S_OK);
  // Without a place for the result the value is not delivered either, as the check of dwValue
  // below shows.
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistrySetDword(2, u"k", u"v", 1, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistrySetString(2, u"k", u"v", u"t", nullptr), S_OK);
  EXPECT_EQ(dwResult, kPoison);
  EXPECT_EQ(dwValue, kPoison);
  // The log was last cleared in the final row of the table, so this covers the overlong and null
  // texts as well as the missing pointers.
  EXPECT_TRUE(Rendered().empty());
}

TEST_F(RegistryTest, TextsOf256UnitsAndEmptyTextsAreAccepted) {
  const WString k256(256, u'k');
  const struct {
    const char* name;
    WString subKey, valueName, text;
  } rows[] = {
      {"256-unit key path", k256, u"v", u"t"},
      {"256-unit value name", u"k", k256, u"t"},
      {"256-unit text", u"k", u"v", k256},
      {"all empty", u"", u"", u""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->RegistrySetString(2, row.subKey.c_str(), row.valueName.c_str(), row.text.c_str(), &dwResult),
              S_OK);
    EXPECT_EQ(dwResult, 1u);
    Record r = OnlyRequest();
    EXPECT_EQ(TextAt(r.outputBefore, 4), Utf8(row.subKey));
    EXPECT_EQ(TextAt(r.outputBefore, 524), Utf8(row.valueName));
    EXPECT_EQ(TextAt(r.outputBefore, 1048), Utf8(row.text));
    // The rest of the text field must be zero, terminator included. For 256 units that is bytes
    // 1560 to 1567, the last four units of the field.
    EXPECT_TRUE(ZeroFrom(r.outputBefore, 1048 + 2 * row.text.size(), 1568));
  }
}

TEST_F(RegistryTest, DriverAbsentGivesResultZeroAndNoTrace) {
  RemoveDevice("\\ZVR0:");
  DWORD dwValue = kPoison, dwResult = kPoison;
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult), S_OK);
  // An absent driver gives 0 without a trace. That differs from refused arguments, which leave
  // dwResult alone, and from a failed request, which gives 0 and a trace line.
  EXPECT_EQ(dwResult, 0u);
  EXPECT_EQ(dwValue, kPoison);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RegistryTest, FailuresTraceTheRecordsErrorAndLeaveTheValueAlone) {
  // The second reply carries data and text along with its error, so a method that copied them out
  // before looking at the error would be caught.
  const struct {
    const char* name;
    Reply reply;
    const char* number;
  } replies[] = {
      {"request fails without writing the record", {true, 0, 0, u"", false}, "0"},
      {"driver reports error 2", {false, 2, 99, u"ninety-nine", false}, "2"},
  };
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.name);
    m_reply = reply.reply;
    const struct {
      const char* method;
      std::function<HRESULT(DWORD*, DWORD*, WCHAR*)> call;
    } methods[] = {
        {"RegistryGetDword", [&](DWORD* v, DWORD* r, WCHAR*) { return m_gate->RegistryGetDword(2, u"k", u"v", v, r); }},
        {"RegistrySetDword", [&](DWORD*, DWORD* r, WCHAR*) { return m_gate->RegistrySetDword(2, u"k", u"v", 5, r); }},
        {"RegistryGetString",
         [&](DWORD*, DWORD* r, WCHAR* s) { return m_gate->RegistryGetString(2, u"k", u"v", s, r); }},
        {"RegistrySetString",
         [&](DWORD*, DWORD* r, WCHAR*) { return m_gate->RegistrySetString(2, u"k", u"v", u"t", r); }},
    };
    for (const auto& m : methods) {
      SCOPED_TRACE(m.method);
      EventLog::Get().Clear();
      DWORD dwValue = kPoison, dwResult = kPoison;
      WCHAR szValue[HG_TEXT_CCH] = u"poison";
      EXPECT_EQ(m.call(&dwValue, &dwResult, szValue), S_OK);
      EXPECT_EQ(dwResult, 0u);
      EXPECT_EQ(dwValue, kPoison);
      EXPECT_EQ(Utf8(szValue), "poison");
      ExpectFailureTrace(Lines(), std::string(m.method) + " Error code = " + reply.number);
      // The trace is written before the device is closed.
      std::vector<std::string> events = Rendered();
      // Open, request, trace line and close; a successful call logs three events.
      ASSERT_EQ(events.size(), 4u);
      EXPECT_EQ(events[3], kClose);
    }
  }
}

TEST_F(RegistryTest, StringReadsDeliverAtMost259UnitsAndATerminator) {
  const WString t259(259, u'y');
  const struct {
    const char* name;
    Reply reply;
    std::string expected;
  } rows[] = {
      {"259-unit text read whole", {false, 0, 0, t259, false}, Utf8(t259)},
      {"unterminated field cut at 259", {false, 0, 0, u"", true}, std::string(259, 'x')},
      {"empty text", {false, 0, 0, u"", false}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_reply = row.reply;
    // One unit more than the method may use, to show a write past the end.
    WCHAR szValue[HG_TEXT_CCH + 1];
    // Filling with '#' also reveals a missing terminator, since the text read back would then run
    // on into these marks.
    for (WCHAR& ch : szValue) ch = u'#';
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->RegistryGetString(2, u"k", u"v", szValue, &dwResult), S_OK);
    EXPECT_EQ(dwResult, 1u);
    EXPECT_EQ(Utf8(szValue), row.expected);
    EXPECT_EQ(szValue[HG_TEXT_CCH], u'#') << "wrote past the 260-unit buffer";
  }
}

TEST_F(RegistryTest, EightThreadsNeverHaveTwoRequestsInFlight) {
  std::atomic<int> inFlight{0}, maxInFlight{0};
  // Replaces the fixture's handler and refers to locals of this test, so the threads have to be
  // joined before the test returns.
  m_registry->OnRequest([&](const FakeDevice::Request& r) {
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // Raises the maximum without a lock. When another thread gets in first, compare_exchange_weak
    // reloads seen, and the loop ends once the stored maximum is at least now.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to run while this request still counts as in flight; without it
    // an overlap could easily go unseen.
    std::this_thread::yield();
    PutWord(r.out, 1572, 0);
    --inFlight;
    return TRUE;
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (!CallRegistryMethod(m_gate.Get(), t + i)) ++failures;
      }
    });
  }
  // 2,400 calls through one lock, not one wait: the limit is that of the
  // suite's other many-call steps, which a loaded machine cannot reach.
  for (auto& th : threads) JoinWithin(th, "a thread of registry calls", 10 * kWaitLimitMs);
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1: 0 would mean that no request reached the driver, and 2 or more that requests
  // overlapped.
  EXPECT_EQ(maxInFlight.load(), 1);
}

}  // namespace
