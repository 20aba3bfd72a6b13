// QuillonLink's sensor switches and DebugOutput, through the exports, against
// a recording fake "ZVU0:". Each row of a path table is one case: the driver's
// script, the pointers passed, and the whole ordered list of opens, requests,
// closes and debug lines that must follow.
#include <functional>

#include "quillonlink_support.h"

using namespace testsupport;

namespace {

const std::string kOpen = "open ZVU0: 0xC0000000 share=0 disp=3 flags=0";
const std::string kClose = "close ZVU0:";

class SensorTest : public QuillonLinkTest {
 protected:
  void SetUp() override {
    QuillonLinkTest::SetUp();
    m_device = AddDevice("ZVU0:");
  }

  std::shared_ptr<FakeDevice> m_device;
};

using Script = std::function<void(FakeDevice&)>;

// The driver answers a state read with this state word.
Script AnswerState(DWORD dwState) {
  // The state is captured by value in both lambdas: they run after AnswerState has returned.
  return [dwState](FakeDevice& d) {
    d.OnRequest([dwState](const FakeDevice::Request& r) {
      PutWord(r.out, 0, dwState);
      return TRUE;
    });
  };
}
Script Reject() {
  return [](FakeDevice& d) { d.RejectAll(ERROR_GEN_FAILURE); };
}
Script RefuseOpen() {
  return [](FakeDevice& d) { d.RefuseOpens(ERROR_SHARING_VIOLATION); };
}

// One GetSensor call: the script is applied to the device first, and a false pass flag sends a
// null pointer for that argument.
struct GetSensorRow {
  const char* name;
  Script script;
  bool passEnable;
  bool passResult;
  std::vector<std::string> events;
  DWORD enable;  // *pEnable afterwards
  DWORD result;  // *pResult afterwards
};

TEST_F(SensorTest, GetSensorPaths) {
  // The read sends one word and gets one back. A null pointer must stop the call before the open,
  // so those rows expect no events and untouched outputs.
  const std::string kGet = "ioctl ZVU0: 0x9020070C in=4 out=4 count";
  const GetSensorRow rows[] = {
      {"null pEnable", AnswerState(1), false, true, {}, kPoison, kPoison},
      {"null pResult", AnswerState(1), true, false, {}, kPoison, kPoison},
      {"open fails",
       RefuseOpen(),
       true,
       true,
       {kOpen, "[QL][COM_Sensor]Failed to CreateFile-Get",
        "[COM_Sensor]Return to Managed code type=7 bIsEnable=3735928559"},
       kPoison,
       0},
      {"driver rejects",
       Reject(),
       true,
       true,
       {kOpen, kGet, kClose, "[COM_Sensor]Return to Managed code type=7 bIsEnable=3735928559"},
       kPoison,
       0},
      {"success",
       AnswerState(2),
       true,
       true,
       {kOpen, kGet, "[QL][COM_Sensor]Get type=7, bEnable=2", kClose,
        "[COM_Sensor]Return to Managed code type=7 bIsEnable=2"},
       2,
       1},
  };
  for (const GetSensorRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The log is cleared per row since the comparison covers the whole list. RefuseOpens(0) lifts
    // the refusal of the "open fails" row, which the Reject script of the next row does not undo.
    EventLog::Get().Clear();
    m_device->RefuseOpens(0);
    row.script(*m_device);
    DWORD dwEnable = kPoison, dwResult = kPoison;
    // S_OK is expected in every row, even for a rejected request; failure shows only as 0 in
    // *pResult, and a null pointer leaves both outputs alone.
    EXPECT_EQ(m_link->GetSensor(7, row.passEnable ? &dwEnable : nullptr, row.passResult ? &dwResult : nullptr), S_OK);
    EXPECT_EQ(Rendered(), row.events);
    EXPECT_EQ(dwEnable, row.enable);
    EXPECT_EQ(dwResult, row.result);
  }
}

TEST_F(SensorTest, GetSensorSendsTheTypeWordAndAZeroStateWord) {
  AnswerState(1)(*m_device);
  // Whatever the caller left in *pEnable, the state word starts at 0.
  for (DWORD preset : {0u, kPoison, 1u}) {
    SCOPED_TRACE(preset);
    EventLog::Get().Clear();
    DWORD dwEnable = preset, dwResult = kPoison;
    m_link->GetSensor(0x01020304, &dwEnable, &dwResult);
    std::vector<Record> requests = EventLog::Get().Requests("ZVU0:");
    ASSERT_EQ(requests.size(), 1u);
    // Words go out little-endian, so type 0x01020304 becomes the bytes 04 03 02 01.
    EXPECT_EQ(requests[0].input, Hex("04030201"));
    EXPECT_EQ(requests[0].outputBefore, Hex("00000000"));
    ASSERT_TRUE(requests[0].hasBytesReturned);
    EXPECT_EQ(requests[0].bytesReturnedBefore, 0u) << "the byte-count word starts at 0";
  }
}

// Printed as signed, 0x80000000 would read -2147483648 and 0xFFFFFFFF would read -1.
TEST_F(SensorTest, TypesAndStatesWithTheTopBitSetArePrintedUnsigned) {
  AnswerState(0xFFFFFFFF)(*m_device);
  DWORD dwEnable = kPoison, dwResult = kPoison;
  EXPECT_EQ(m_link->GetSensor(0x80000000, &dwEnable, &dwResult), S_OK);
  // Replaces the state answer, as a set request has no output buffer to write the word to.
  m_device->AcceptAll();
  EXPECT_EQ(m_link->SetSensor(0x80000000, 0xFFFFFFFF, &dwResult), S_OK);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"[QL][COM_Sensor]Get type=2147483648, bEnable=4294967295",
                                      "[COM_Sensor]Return to Managed code type=2147483648 bIsEnable=4294967295",
                                      "[QL][COM_Sensor]Set type=2147483648 enable=4294967295"}));
}

TEST_F(SensorTest, GetSensorWithTheDriverAbsentReportsAFailedOpen) {
  RemoveDevice("ZVU0:");
  // An ordinary value in place of the poison: 5 must come back in the trace line, as a failed open
  // leaves *pEnable alone.
  DWORD dwEnable = 5, dwResult = kPoison;
  EXPECT_EQ(m_link->GetSensor(1, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[QL][COM_Sensor]Failed to CreateFile-Get",
                                               "[COM_Sensor]Return to Managed code type=1 bIsEnable=5"}));
}

struct SetSensorRow {
  const char* name;
  Script script;
  bool passResult;
  std::vector<std::string> events;
  DWORD result;
};

TEST_F(SensorTest, SetSensorPaths) {
  // Twelve bytes are three words; nothing comes back but the byte count.
  const std::string kSet = "ioctl ZVU0: 0x90200708 in=12 out=null count";
  Script accept = [](FakeDevice& d) { d.AcceptAll(); };
  const SetSensorRow rows[] = {
      {"null pResult", accept, false, {}, kPoison},
      {"open fails", RefuseOpen(), true, {kOpen, "[QL][COM_Sensor]Failed to CreateFile-Set"}, 0},
      {"driver rejects", Reject(), true, {kOpen, kSet, kClose}, 0},
      {"success", accept, true, {kOpen, kSet, "[QL][COM_Sensor]Set type=9 enable=2", kClose}, 1},
  };
  for (const SetSensorRow& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    m_device->RefuseOpens(0);
    row.script(*m_device);
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_link->SetSensor(9, 2, row.passResult ? &dwResult : nullptr), S_OK);
    EXPECT_EQ(Rendered(), row.events);
    EXPECT_EQ(dwResult, row.result);
  }
}

TEST_F(SensorTest, SetSensorSendsReservedZeroTypeAndStateUnchanged) {
  m_device->AcceptAll();
  DWORD dwResult = 0;
  m_link->SetSensor(9, 2, &dwResult);
  std::vector<Record> requests = EventLog::Get().Requests("ZVU0:");
  ASSERT_EQ(requests.size(), 1u);
  // Three little-endian words: a zero, then type 9, then state 2, each in four bytes.
  EXPECT_EQ(requests[0].input, Hex("00000000 09000000 02000000"));
  ASSERT_TRUE(requests[0].hasBytesReturned);
  EXPECT_EQ(requests[0].bytesReturnedBefore, 0u) << "the byte-count word starts at 0";
}

TEST_F(SensorTest, DebugOutputWritesTheHostsTextExactlyAndNeverAsAFormat) {
  // If the text were used as a format, the % sequences would be replaced or would read arguments
  // that were never passed. The last text checks characters beyond ASCII, compared as UTF-8.
  const char16_t* texts[] = {u"plain", u"%s %d %n %x", u"100% sure", u"", u"\u00e9t\u00e9"};
  for (const char16_t* text : texts) {
    EventLog::Get().Clear();
    EXPECT_EQ(m_link->DebugOutput(text), S_OK);
    EXPECT_EQ(Lines(), std::vector<std::string>{Utf8(text)});
  }
  // Null writes no line, whereas the empty text above must still produce one empty line.
  EventLog::Get().Clear();
  EXPECT_EQ(m_link->DebugOutput(nullptr), S_OK);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
