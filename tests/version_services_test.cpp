// Hivegate's version and application services through the exports, against
// fake "\ZVV0:" and "\ZVR0:" devices: every row of the trace table, the
// failure table's out-parameters, the fallback, and the application block.
#include "hivegate_support.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

// Holds the two fake devices behind the version and application methods. Their default answers
// differ in prefix, so the text that comes back through m_gate also shows which device was asked.
class VersionTest : public HivegateTest {
 protected:
  void SetUp() override {
    HivegateTest::SetUp();
    m_version = AddDevice("\\ZVV0:");
    m_registry = AddDevice("\\ZVR0:");
    AnswerVersion(*m_version, u"ver-from-zvv");
    AnswerVersion(*m_registry, u"ver-from-zvr");
  }

  // The driver answers a version request with "<text>:<search key>".
  static void AnswerVersion(FakeDevice& device, const WString& text) {
    // The handler works in place. The record arrives in the output buffer with the search key at
    // byte 0, and the answer goes into the same buffer at byte 520, after the key's 260 two-byte
    // units.
    device.OnRequest([text](const FakeDevice::Request& r) {
      // The size test has to come first, because the copy below reads a whole VER_INFO from the
      // buffer.
      if (r.out == nullptr || r.outLength < sizeof(VER_INFO)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      VER_INFO info;
      memcpy(&info, r.out, sizeof(info));
      // The cut at 259 units leaves room for the terminator: 260 units are 520 bytes, which end
      // exactly at byte 1040. For "Radio" the text is 12 + 1 + 5 = 18 units, so 38 bytes are
      // written.
      WString answer = (text + u":" + WString(info.szSearchKey)).substr(0, 259);
      memcpy(r.out + 520, answer.c_str(), 2 * (answer.size() + 1));
      return TRUE;
    });
  }

 public:  // the path tables' rows arrange the fakes
  // RefuseOpens makes the open itself fail, while RejectAll lets the device open and then fails
  // its requests. The rows depend on that difference, since a failed open leads to the second
  // device and a failed request does not.
  std::shared_ptr<FakeDevice> m_version;
  std::shared_ptr<FakeDevice> m_registry;
};

// An open is logged even when the fake refuses it, so the rows with a refused device still expect
// this event, with no close to match it.
const std::string kOpenZvv = "open \\ZVV0: 0xC0000000 share=0 disp=3 flags=0";
const std::string kOpenZvr = "open \\ZVR0: 0xC0000000 share=0 disp=3 flags=0";
const std::string kCloseZvv = "close \\ZVV0:";
const std::string kCloseZvr = "close \\ZVR0:";
// The request has no input buffer. The search key travels to the driver inside the 1040-byte
// output buffer, which is why the tests look for it there.
const std::string kVersionZvv = "ioctl \\ZVV0: 0xF020000C in=null out=1040";
const std::string kVersionZvr = "ioctl \\ZVR0: 0xC0200014 in=null out=1040";
// One text serves both devices, and it also appears when the request succeeded but pResult or the
// data buffer was null.
const std::string kFail = "E:IOCTL_ZVR_GETALL_DRIVER_VERSION IO control Fail.";

// Trace lines ("E:text") and device events in the one order they happened.
std::vector<std::string> Interleaved() {
  std::vector<std::string> out;
  for (const Record& r : EventLog::Get().Records()) {
    if (r.kind != Record::Kind::Line) {
      out.push_back(r.Render());
      continue;
    }
    TraceLine t;
    // The condition runs before either branch, so t is filled by the time it is read. A line that
    // does not parse is kept with a label, so it breaks the comparison visibly instead of dropping
    // out of the list.
    out.push_back(ParseTrace(r.text, t) ? t.level + ":" + t.text : "not a trace line: " + r.text);
  }
  return out;
}

const std::string kEnter = "E:++GetVersionInfo.";
// The key is part of the expected line, so the table holds for calls that pass "Radio" and no
// other key.
const std::string kKey = "E:GetVersionInfo, VerInfo.szSearchKey = Radio.";
// Written when the first device does not open. A failed open of the second device has no line of
// its own, as the last row of the table shows.
const std::string kNoZvv = "E:CreateFile Fail.";
const std::string kLeave = "E:--GetVersionInfo.";

// One path through GetVersionInfo. When passResult is false the call gets a null pResult, and the
// result column then merely confirms that the local variable kept its preset.
struct VersionRow {
  const char* name;
  std::function<void(VersionTest&)> arrange;
  bool passResult;
  std::vector<std::string> events;  // trace lines and device events, interleaved
  DWORD result;
  std::string data;  // "poison" when untouched
};

TEST_F(VersionTest, GetVersionInfoPaths) {
  // The rows fix two rules. The second device is tried when the first does not open, not when its
  // request fails. A null pResult does not stop the request from going out, but the answer is then
  // dropped and the failure line written.
  const VersionRow rows[] = {
      {"version driver answers",
       [](VersionTest&) {},
       true,
       {kEnter, kKey, kOpenZvv, kVersionZvv, "E:GetVersionInfo, pszData = ver-from-zvv:Radio.", kCloseZvv, kLeave},
       1,
       "ver-from-zvv:Radio"},
      {"version driver opened, request fails: no fallback",
       [](VersionTest& t) { t.m_version->RejectAll(ERROR_GEN_FAILURE); },
       true,
       {kEnter, kKey, kOpenZvv, kVersionZvv, kFail, kCloseZvv, kLeave},
       kPoison,
       "poison"},
      {"version driver answers, pResult null",
       [](VersionTest&) {},
       false,
       {kEnter, kKey, kOpenZvv, kVersionZvv, kFail, kCloseZvv, kLeave},
       kPoison,
       "poison"},
      {"fallback answers",
       [](VersionTest& t) { t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       true,
       {kEnter, kKey, kOpenZvv, kNoZvv, kOpenZvr, kVersionZvr, "E:GetVersionInfo, pszData = ver-from-zvr:Radio.",
        kCloseZvr, kLeave},
       1,
       "ver-from-zvr:Radio"},
      {"fallback request fails",
       [](VersionTest& t) {
         // Refusing the first open is what brings the call to the second device, so that its
         // rejected request is reached at all.
         t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST);
         t.m_registry->RejectAll(ERROR_GEN_FAILURE);
       },
       true,
       {kEnter, kKey, kOpenZvv, kNoZvv, kOpenZvr, kVersionZvr, kFail, kCloseZvr, kLeave},
       kPoison,
       "poison"},
      {"fallback answers, pResult null",
       [](VersionTest& t) { t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       false,
       {kEnter, kKey, kOpenZvv, kNoZvv, kOpenZvr, kVersionZvr, kFail, kCloseZvr, kLeave},
       kPoison,
       "poison"},
      {"neither driver opens",
       [](VersionTest& t) {
         t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST);
         t.m_registry->RefuseOpens(ERROR_DEV_NOT_EXIST);
       },
       true,
       {kEnter, kKey, kOpenZvv, kNoZvv, kOpenZvr, kLeave},
       kPoison,
       "poison"},
  };
  for (const VersionRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The fakes live through the whole loop, so a refusal or handler set by one row would leak
    // into the next. Opens and answers go back to their defaults before the row changes them.
    m_version->RefuseOpens(0);
    m_registry->RefuseOpens(0);
    AnswerVersion(*m_version, u"ver-from-zvv");
    AnswerVersion(*m_registry, u"ver-from-zvr");
    row.arrange(*this);
    // Clearing after the arrangement leaves just the events of the call under test.
    EventLog::Get().Clear();
    DWORD dwResult = kPoison;
    WCHAR szData[HG_TEXT_CCH] = u"poison";
    // S_OK comes back on each path, failures included. A caller learns of success from *pResult,
    // which becomes 1 or stays as it was.
    EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, row.passResult ? &dwResult : nullptr), S_OK);
    EXPECT_EQ(Interleaved(), row.events);
    EXPECT_EQ(dwResult, row.result);
    EXPECT_EQ(Utf8(szData), row.data);
  }
}

TEST_F(VersionTest, OneZeroedRecordGoesToWhicheverDriverAnswers) {
  // With the first device refusing, the record goes to the second one, where the loop below looks
  // for it.
  m_version->RefuseOpens(ERROR_DEV_NOT_EXIST);
  // A 259-unit key also makes the fake's answer too long: 12 + 1 + 259 = 272 units, which the
  // handler cuts to 259.
  const WString k259(259, u'k'), k300(300, u'k');
  const struct {
    const char* name;
    const WCHAR* key;
    // The keys are plain ASCII, so the byte count of this narrow text equals the number of 16-bit
    // units sent.
    std::string sent;
  } rows[] = {
      {"259-unit key sent whole", k259.c_str(), Utf8(k259)},
      {"longer key cut at 259 units", k300.c_str(), Utf8(k259)},
      {"null key sent empty", nullptr, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    DWORD dwResult = 0;
    WCHAR szData[HG_TEXT_CCH];
    EXPECT_EQ(m_gate->GetVersionInfo(row.key, szData, &dwResult), S_OK);
    std::vector<Record> requests = EventLog::Get().Requests("\\ZVR0:");
    // An assertion that stops the test, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    // The buffer as it was before the driver's handler ran. The handler writes its answer into the
    // same memory, so a later look could not show that the second half started as zeros.
    const std::vector<BYTE>& rec = requests[0].outputBefore;
    ASSERT_EQ(rec.size(), 1040u);
    EXPECT_FALSE(requests[0].hasBytesReturned);
    EXPECT_EQ(TextAt(rec, 0), row.sent);
    // For 259 units the zeros must run from byte 518: two bytes of terminator and the 520 bytes of
    // szData. For the null key they must start at byte 0, so the whole record is zero.
    EXPECT_TRUE(ZeroFrom(rec, 2 * row.sent.size(), 1040)) << "terminator, zeros after it and a zero szData";
  }
}

TEST_F(VersionTest, AnUnterminatedVersionTextIsCutAt259Units) {
  m_version->OnRequest([](const FakeDevice::Request& r) {
    // Fills the answer half, bytes 520 to 1039, without leaving room for a terminator.
    for (int i = 0; i < 260; ++i) reinterpret_cast<WCHAR*>(r.out + 520)[i] = u'v';
    return TRUE;
  });
  // The extra element past HG_TEXT_CCH is a guard. It must still hold '#' after the call, which
  // shows that the copy stayed within the size callers are told to provide.
  WCHAR szData[HG_TEXT_CCH + 1];
  for (WCHAR& ch : szData) ch = u'#';
  DWORD dwResult = 0;
  EXPECT_EQ(m_gate->GetVersionInfo(u"k", szData, &dwResult), S_OK);
  EXPECT_EQ(Utf8(szData), std::string(259, 'v'));
  EXPECT_EQ(szData[HG_TEXT_CCH], u'#');
  std::vector<std::string> traces = TraceTexts(Lines());
  // Entry, key, answer and exit make four lines, so index 2 is the answer line.
  ASSERT_EQ(traces.size(), 4u);
  EXPECT_EQ(traces[2], "E:GetVersionInfo, pszData = " + std::string(259, 'v') + ".")
      << "the line shows the caller's copy";
}

TEST_F(VersionTest, ANullDataBufferIsTreatedLikeANullResult) {
  DWORD dwResult = kPoison;
  // The request succeeds here, yet *pResult is not set to 1, because there was nowhere to put the
  // text.
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", nullptr, &dwResult), S_OK);
  EXPECT_EQ(dwResult, kPoison);
  EXPECT_EQ(TraceTexts(Lines())[2], kFail);
}

TEST_F(VersionTest, QueryDriverDword) {
  // Two of the zero rows differ in where the 0 comes from. A driver that succeeds without writing
  // leaves the word the method itself set to 0 beforehand, so an uninitialised local would show up
  // there.
  const struct {
    const char* name;
    std::function<void(VersionTest&)> arrange;
    DWORD value;
    std::vector<std::string> events;
  } rows[] = {
      {"driver answers",
       [](VersionTest& t) {
         t.m_registry->OnRequest([](const FakeDevice::Request& r) {
           // All bits set proves that the word is handed on unchanged and is not read as an error
           // value.
           PutWord(r.out, 0, 0xFFFFFFFF);
           return TRUE;
         });
       },
       0xFFFFFFFF,
       {kOpenZvr, "ioctl \\ZVR0: 0xC020000C in=null out=4", kCloseZvr}},
      {"driver succeeds without writing",
       [](VersionTest& t) { t.m_registry->AcceptAll(); },
       0,
       {kOpenZvr, "ioctl \\ZVR0: 0xC020000C in=null out=4", kCloseZvr}},
      {"request fails",
       [](VersionTest& t) { t.m_registry->RejectAll(ERROR_GEN_FAILURE); },
       0,
       {kOpenZvr, "ioctl \\ZVR0: 0xC020000C in=null out=4", kCloseZvr}},
      {"driver absent", [](VersionTest& t) { t.m_registry->RefuseOpens(ERROR_DEV_NOT_EXIST); }, 0, {kOpenZvr}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row replaces the request handler, but nothing here lifts a refusal. The row with the
    // absent driver therefore has to stay last, or the rows after it would find the device still
    // closed.
    row.arrange(*this);
    EventLog::Get().Clear();
    DWORD dwValue = kPoison;
    // What the method's frame would find there if it set nothing itself.
    PoisonStack();
    EXPECT_EQ(m_gate->QueryDriverDword(&dwValue), S_OK);
    // Unlike GetVersionInfo, this method writes the caller's word on failure too: 0 replaces the
    // poison.
    EXPECT_EQ(dwValue, row.value);
    EXPECT_EQ(Rendered(), row.events) << "no trace line";
    // The loop has nothing to check in the row where the device never opens.
    for (const Record& request : EventLog::Get().Requests("\\ZVR0:"))
      EXPECT_EQ(request.outputBefore, Hex("00000000")) << "the answer word starts at 0";
  }
  EventLog::Get().Clear();
  // A null pointer ends the call before the device is opened, hence the empty log, and the return
  // value is still S_OK.
  EXPECT_EQ(m_gate->QueryDriverDword(nullptr), S_OK);
  EXPECT_TRUE(Rendered().empty());
}

TEST_F(VersionTest, IsAPNeedUpdatePaths) {
  // The application name goes in as a block of 260 units, 520 bytes, and a 4-byte word comes back.
  const std::string kExist = "ioctl \\ZVV0: 0xF0200008 in=520 out=4";
  // Builds a row's arrange function around one answer word. Both lambdas capture the word by
  // value, because the handler runs later, when this call's parameter is gone.
  auto answer = [](DWORD word) {
    return [word](VersionTest& t) {
      t.m_version->OnRequest([word](const FakeDevice::Request& r) {
        PutWord(r.out, 0, word);
        return TRUE;
      });
    };
  };
  // Shared by three rows: 1, 2 and 0xFFFFFFFF all count as existing, and the caller gets the
  // driver's word itself, not a 1 made from it.
  const std::vector<std::string> kExists = {"E:++IsAPNeedUpdate.", kOpenZvv,  kExist,
                                            "I:IsAPExist, Exist.", kCloseZvv, "E:--IsAPNeedUpdate."};
  const struct {
    const char* name;
    std::function<void(VersionTest&)> arrange;
    const WCHAR* app;
    bool passExist;
    std::vector<std::string> events;  // trace lines and device events, interleaved
    // What the caller's word holds afterwards: the driver's word once a request was made, 0 when
    // the device did not open, and the untouched preset when either pointer was null.
    DWORD exist;
  } rows[] = {
      {"exists", answer(1), u"Maps", true, kExists, 1},
      {"exists, answer 2", answer(2), u"Maps", true, kExists, 2},
      {"exists, answer 0xFFFFFFFF", answer(0xFFFFFFFF), u"Maps", true, kExists, 0xFFFFFFFF},
      {"does not exist",
       answer(0),
       u"Maps",
       true,
       {"E:++IsAPNeedUpdate.", kOpenZvv, kExist, "I:IsAPExist, UnExist.", kCloseZvv, "E:--IsAPNeedUpdate."},
       0},
      {"request fails",
       [](VersionTest& t) {
         t.m_version->OnRequest([](const FakeDevice::Request& r) {
           // The 7 reaches the caller although the request fails, so a caller cannot take a
           // nonzero word alone as proof of success.
           PutWord(r.out, 0, 7);  // what the driver left behind
           SetLastError(ERROR_GEN_FAILURE);
           return FALSE;
         });
       },
       u"Maps",
       true,
       {"E:++IsAPNeedUpdate.", kOpenZvv, kExist, "E:IOCTL_ZVV_LAUNCHAP IO control Fail.", kCloseZvv,
        "E:--IsAPNeedUpdate."},
       7},
      {"driver cannot be opened",
       [](VersionTest& t) { t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       u"Maps",
       true,
       {"E:++IsAPNeedUpdate.", kOpenZvv, "E:ZVV CreateFile Fail.", "E:--IsAPNeedUpdate."},
       0},
      {"null pExist: no request",
       answer(1),
       u"Maps",
       false,
       {"E:++IsAPNeedUpdate.", kOpenZvv, "E:IOCTL_ZVV_LAUNCHAP IO control Fail.", kCloseZvv, "E:--IsAPNeedUpdate."},
       kPoison},
      {"null pszApp: no device",
       answer(1),
       nullptr,
       true,
       {"E:++IsAPNeedUpdate.", "E:IOCTL_ZVV_LAUNCHAP IO control Fail.", "E:--IsAPNeedUpdate."},
       kPoison},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed by the rows after the one that refuses opens, since the null pExist row expects the
    // device to open.
    m_version->RefuseOpens(0);
    row.arrange(*this);
    EventLog::Get().Clear();
    DWORD dwExist = kPoison;
    EXPECT_EQ(m_gate->IsAPNeedUpdate(row.app, row.passExist ? &dwExist : nullptr), S_OK);
    EXPECT_EQ(Interleaved(), row.events);
    EXPECT_EQ(dwExist, row.exist);
  }
}

TEST_F(VersionTest, LaunchAPPaths) {
  // No input buffer here either: the name travels in the 520-byte output buffer, whereas the
  // existence check sends it as input.
  const std::string kLaunch = "ioctl \\ZVV0: 0xF0200004 in=null out=520";
  // The same text as in IsAPNeedUpdate, so the line alone does not tell which method failed. The
  // entry and exit lines around it do.
  const std::string kLaunchFail = "E:IOCTL_ZVV_LAUNCHAP IO control Fail.";
  const struct {
    const char* name;
    std::function<void(VersionTest&)> arrange;
    const WCHAR* app;
    bool passResult;
    std::vector<std::string> events;  // trace lines and device events, interleaved
    // 1 for success and 0 when the device does not open. A failed request or a null name leaves
    // the preset, so callers need to set the variable before the call.
    DWORD result;
  } rows[] = {
      {"success",
       [](VersionTest& t) { t.m_version->AcceptAll(); },
       u"Maps",
       true,
       {"E:++LaunchAP.", kOpenZvv, kLaunch, kCloseZvv, "E:--LaunchAP."},
       1},
      {"request fails",
       [](VersionTest& t) { t.m_version->RejectAll(ERROR_GEN_FAILURE); },
       u"Maps",
       true,
       {"E:++LaunchAP.", kOpenZvv, kLaunch, kLaunchFail, kCloseZvv, "E:--LaunchAP."},
       kPoison},
      {"null pResult with a driver that succeeds",
       [](VersionTest& t) { t.m_version->AcceptAll(); },
       u"Maps",
       false,
       {"E:++LaunchAP.", kOpenZvv, kLaunch, kLaunchFail, kCloseZvv, "E:--LaunchAP."},
       kPoison},
      {"driver cannot be opened",
       [](VersionTest& t) { t.m_version->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       u"Maps",
       true,
       {"E:++LaunchAP.", kOpenZvv, "E:CreateFile Fail.", "E:--LaunchAP."},
       0},
      {"null pszApp: no device",
       [](VersionTest& t) { t.m_version->AcceptAll(); },
       nullptr,
       true,
       {"E:++LaunchAP.", kLaunchFail, "E:--LaunchAP."},
       kPoison},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_version->RefuseOpens(0);
    row.arrange(*this);
    EventLog::Get().Clear();
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->LaunchAP(row.app, row.passResult ? &dwResult : nullptr), S_OK);
    EXPECT_EQ(Interleaved(), row.events);
    EXPECT_EQ(dwResult, row.result);
  }
}

TEST_F(VersionTest, TheApplicationBlockHoldsAtMost260UnitsAndZerosAfter) {
  m_version->AcceptAll();
  const struct {
    size_t length;
    // A name of 260 units or more fills the block and leaves no terminator. The version key
    // differs: it is cut at 259 units so that its terminator fits.
    size_t sent;  // units of text in the block
  } rows[] = {{0, 0}, {259, 259}, {260, 260}, {300, 260}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    WString app(row.length, u'a');
    EventLog::Get().Clear();
    DWORD dw = 0;
    // The order of the two calls matters, because the requests are told apart below by their
    // position in the log.
    m_gate->IsAPNeedUpdate(app.c_str(), &dw);
    m_gate->LaunchAP(app.c_str(), &dw);
    std::vector<Record> requests = EventLog::Get().Requests("\\ZVV0:");
    ASSERT_EQ(requests.size(), 2u);
    // Input of the existence check, output of the launch.
    for (const std::vector<BYTE>* block : {&requests[0].input, &requests[1].outputBefore}) {
      ASSERT_EQ(block->size(), 520u);
      std::vector<BYTE> expected(520, 0);
      // Units are little-endian, so 'a' sits at the even byte and its high byte stays 0. With 260
      // units the last one is at byte 518, and with 259 bytes 518 and 519 are the zero terminator.
      for (size_t i = 0; i < row.sent; ++i) expected[2 * i] = 'a';
      EXPECT_EQ(*block, expected);
    }
  }
}

TEST_F(VersionTest, TraceLinesNameTheirSourceAndEndWithCrLf) {
  m_version->AcceptAll();
  // The null pResult brings out the failure line although the driver accepts the request, so one
  // call yields three different lines.
  m_gate->LaunchAP(u"Maps", nullptr);
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const char* texts[] = {"++LaunchAP.", "IOCTL_ZVV_LAUNCHAP IO control Fail.", "--LaunchAP."};
  for (size_t i = 0; i < 3; ++i) {
    TraceLine t;
    ASSERT_TRUE(ParseTrace(lines[i], t)) << lines[i];
    EXPECT_EQ(t.file, "hivegate/src/version_services.cpp");
    // The same text can stand on several lines of the source, so the traced line number has to
    // match one of them, not a particular one.
    std::vector<int> statements = SourceLinesHolding(t.file, std::string("\"") + texts[i] + "\"");
    EXPECT_NE(std::find(statements.begin(), statements.end(), t.line), statements.end()) << lines[i];
  }
}

}  // namespace
