// QuillonLink's device information reads through the exports, against a fake
// "ZVU0:" that answers each registry read from a table: a value, a driver
// error in dwError, or a failed request with a last error.
#include <map>

#include "quillonlink_support.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

// How the fake answers the read of one value name.
struct Answer {
  // Value and DriverError both let the request succeed and differ in the record's dwError word;
  // RequestFails makes the request itself return FALSE. The defaults make an empty Answer a
  // successful read of 0.
  enum { Value, DriverError, RequestFails } kind = Value;
  DWORD value = 0;
};
Answer Val(DWORD v) { return {Answer::Value, v}; }
Answer NotRead() { return {Answer::DriverError, 0}; }
Answer Fails() { return {Answer::RequestFails, 0}; }

// The prefix is joined to its argument by literal concatenation, so the argument has to be a
// string literal. DeviceInfo lines go on with a space, slide lines with a comma and no tag for the
// value.
#define DI(text) "[Quillon]: IOCTL_RegRead_DeviceInfo()" text
#define QS(text) "[Quillon]: IOCTL_RegRead_QWERTYSlide()" text

// The device calls as the event log renders them. Both lengths are the whole record of 1576 bytes:
// hKey at 0, subKey at 4, the value name at 524, dwType at 1044, the value at 1568 and dwError at
// 1572.
const std::string kOpen = "open ZVU0: 0xC0000000 share=3 disp=3 flags=0";
const std::string kRead = "ioctl ZVU0: 0x90200040 in=1576 out=1576";
const std::string kClose = "close ZVU0:";

class DeviceInfoTest : public QuillonLinkTest {
 protected:
  void SetUp() override {
    QuillonLinkTest::SetUp();
    m_device = AddDevice("ZVU0:");
    m_device->OnRequest([this](const FakeDevice::Request& r) {
      // The record arrives as input and goes back in the same buffer.
      EXPECT_EQ(static_cast<const void*>(r.in), static_cast<const void*>(r.out));
      // Offset 524 holds the value name, which alone picks the answer; hKey and subKey are left
      // for the tests to check in the recorded requests. A name with no entry gets one from
      // operator[], a Value of 0.
      std::vector<BYTE> record(r.in, r.in + r.inLength);
      Answer answer = m_answers[TextAt(record, 524)];
      if (answer.kind == Answer::RequestFails) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
      }
      PutWord(r.out, 1572, answer.kind == Answer::DriverError ? 2 : 0);
      // An answer with a driver error carries 0x5A5A5A5A in place of a value. The rows expect 0 in
      // that case, so copying the value without first looking at dwError would show.
      PutWord(r.out, 1568, answer.kind == Answer::Value ? answer.value : 0x5A5A5A5A);
      return TRUE;
    });
  }
  std::shared_ptr<FakeDevice> m_device;
  std::map<std::string, Answer> m_answers;
};

struct DeviceInfoRow {
  const char* name;
  std::map<std::string, Answer> answers;
  std::vector<std::string> events;
  // In these rows 0 when all four values were read, 2 when the driver did not read one, 1 when a
  // request failed. Only the failed request turns hr into S_FALSE.
  DWORD error;
  DEVICE_INFO info;  // afterwards; kPoison where the record is untouched
  HRESULT hr;
};

TEST_F(DeviceInfoTest, DeviceInfoPaths) {
  const std::map<std::string, Answer> all = {
      {"DeviceType", Val(11)}, {"CustomerType", Val(22)}, {"HasDualSpeaker", Val(33)}, {"HasKeyboard", Val(44)}};
  auto with = [&](const std::string& name, Answer a) {
    auto m = all;
    m[name] = a;
    return m;
  };
  // The info initializers put the keyboard before the dual speaker, while the reads go the other
  // way round: 33 is read third but stands last in {11, 22, 44, 33}.
  const DeviceInfoRow rows[] = {
      {"all four present",
       all,
       {DI(" [+++]"), kOpen, kRead, DI(" [DeviceType], IOCTL success, [dwValue = 11]."), kRead,
        DI(" [CustomerType], IOCTL success, [dwValue = 22]."), kRead,
        DI(" [DualSpeaker], IOCTL success, [dwValue = 33]."), kRead, DI(" [QWERTY], IOCTL success, [dwValue = 44]."),
        kClose, DI(" [---]")},
       0,
       {11, 22, 44, 33},
       S_OK},
      {"only the second read not read by the driver",
       with("CustomerType", NotRead()),
       {DI(" [+++]"), kOpen, kRead, DI(" [DeviceType], IOCTL success, [dwValue = 11]."), kRead,
        DI(" [CustomerType], Reg read failed."), kRead, DI(" [DualSpeaker], IOCTL success, [dwValue = 33]."), kRead,
        DI(" [QWERTY], IOCTL success, [dwValue = 44]."), kClose, DI(" [---]")},
       2,
       {11, 0, 44, 33},
       S_OK},
      {"third request fails after the second was not read",
       [&] {
         // The failed third request ends the call: there is no fourth read and no closing [---]
         // line, yet the handle is closed. The 0 already stored for CustomerType stays, dwError
         // ends as 1 and not 2, and the last two fields keep kPoison.
         auto m = with("CustomerType", NotRead());
         m["HasDualSpeaker"] = Fails();
         return m;
       }(),
       {DI(" [+++]"), kOpen, kRead, DI(" [DeviceType], IOCTL success, [dwValue = 11]."), kRead,
        DI(" [CustomerType], Reg read failed."), kRead,
        DI(" [DualSpeaker], IOCTL(IOCTL_ZVU_READ_REGISTRY) [return 0], [last error = 31]."), kClose},
       1,
       {11, 0, kPoison, kPoison},
       S_FALSE},
      {"a value with the top bit set",
       with("DeviceType", Val(0xFFFFFFFE)),
       {DI(" [+++]"), kOpen, kRead, DI(" [DeviceType], IOCTL success, [dwValue = -2]."), kRead,
        DI(" [CustomerType], IOCTL success, [dwValue = 22]."), kRead,
        DI(" [DualSpeaker], IOCTL success, [dwValue = 33]."), kRead, DI(" [QWERTY], IOCTL success, [dwValue = 44]."),
        kClose, DI(" [---]")},
       0,
       {0xFFFFFFFE, 22, 44, 33},
       S_OK},
  };
  for (const DeviceInfoRow& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    m_answers = row.answers;
    DWORD dwError = kPoison;
    DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
    EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info), row.hr);
    EXPECT_EQ(Rendered(), row.events);
    EXPECT_EQ(dwError, row.error);
    EXPECT_EQ(info.dwDeviceType, row.info.dwDeviceType);
    EXPECT_EQ(info.dwCustomerType, row.info.dwCustomerType);
    EXPECT_EQ(info.dwHasKeyboard, row.info.dwHasKeyboard);
    EXPECT_EQ(info.dwHasDualSpeaker, row.info.dwHasDualSpeaker);
  }
}

TEST_F(DeviceInfoTest, AFailedOpenWritesNothingAndItsLineCarriesTheFirstTag) {
  // An open can fail with INVALID_HANDLE_VALUE or with a null handle, and both have to end the
  // same way: no request, and no close on the bad handle.
  const struct {
    const char* name;
    bool nullHandle;
  } opens[] = {{"INVALID_HANDLE_VALUE", false}, {"null", true}};
  for (const auto& open : opens) {
    SCOPED_TRACE(open.name);
    EventLog::Get().Clear();
    if (open.nullHandle) {
      ceplat::FailOpenWithNull(ERROR_DEV_NOT_EXIST);
    } else {
      ceplat::FailCall("CreateFileW", ERROR_DEV_NOT_EXIST);
    }
    DWORD dwError = kPoison;
    DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
    EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info), S_FALSE);
    EXPECT_EQ(dwError, 1u);
    EXPECT_EQ(Rendered(), (std::vector<std::string>{DI(" [+++]"),
                                                    DI(" [DeviceType], CreateFile(ZVU0:) fail, [last error = 55].")}));
    // The AND equals kPoison only if no field has lost one of its bits; a single field set to 0
    // makes the whole result 0.
    EXPECT_EQ(info.dwDeviceType & info.dwCustomerType & info.dwHasKeyboard & info.dwHasDualSpeaker, kPoison);

    EventLog::Get().Clear();
    if (open.nullHandle) {
      ceplat::FailOpenWithNull(ERROR_DEV_NOT_EXIST);
    } else {
      ceplat::FailCall("CreateFileW", ERROR_DEV_NOT_EXIST);
    }
    DWORD dwValue = kPoison;
    EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue), S_FALSE);
    EXPECT_EQ(dwError, 1u);
    // Unlike DeviceInfo, which leaves its record alone here, the slide read sets its value to 0
    // even though nothing was opened.
    EXPECT_EQ(dwValue, 0u);
    EXPECT_EQ(Rendered(), (std::vector<std::string>{QS(" [+++]"), QS(", CreateFile(ZVU0:) fail, [last error = 55].")}));
  }
}

TEST_F(DeviceInfoTest, EveryReadIsAFreshZeroedRecordOnTheOneHandle) {
  // Four nonzero answers, so that a value left in the record from the read before would break the
  // zero checks below.
  m_answers = {{"DeviceType", Val(1)}, {"CustomerType", Val(2)}, {"HasDualSpeaker", Val(3)}, {"HasKeyboard", Val(4)}};
  DWORD dwError = kPoison;
  DEVICE_INFO info;
  ASSERT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info), S_OK);
  EXPECT_EQ(m_device->OpenCount(), 1u);
  EXPECT_EQ(m_device->CloseCount(), 1u);
  const struct {
    DWORD hKey;
    const char* subKey;
    const char* valueName;
  } expected[] = {
      {0x80000002, "Software\\Zorvane\\APP_CUST", "DeviceType"},
      {0x80000002, "Software\\Zorvane\\APP_CUST", "CustomerType"},
      {0x80000002, "Software\\Zorvane\\APP_CUST", "HasDualSpeaker"},
      {0x80000001, "Software\\Microsoft\\Shell", "HasKeyboard"},
  };
  std::vector<Record> requests = EventLog::Get().Requests("ZVU0:");
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].valueName);
    const std::vector<BYTE>& rec = requests[i].input;
    ASSERT_EQ(rec.size(), 1576u);
    EXPECT_FALSE(requests[i].hasBytesReturned);
    EXPECT_EQ(WordAt(rec, 0), expected[i].hKey);
    EXPECT_EQ(TextAt(rec, 4), expected[i].subKey);
    // Texts are stored with two bytes a character, and the rest of each field has to be zero. For
    // the first read the 25 characters of subKey take 50 bytes, so bytes 54 to 523 are checked;
    // the 10 of "DeviceType" end at 544, so the check below runs from there to 1043.
    EXPECT_TRUE(ZeroFrom(rec, 4 + 2 * std::string(expected[i].subKey).size(), 524));
    EXPECT_EQ(TextAt(rec, 524), expected[i].valueName);
    EXPECT_TRUE(ZeroFrom(rec, 524 + 2 * std::string(expected[i].valueName).size(), 1044));
    // dwType 0 and everything after it zero: the previous answer is gone.
    EXPECT_TRUE(ZeroFrom(rec, 1044, 1576));
  }
}

TEST_F(DeviceInfoTest, SlideReadPaths) {
  const std::string kOpenLine = QS(" [+++]");
  const struct {
    const char* name;
    Answer answer;
    std::vector<std::string> events;
    DWORD error;
    DWORD value;
    HRESULT hr;
  } rows[] = {
      {"value read",
       Val(1),
       {kOpenLine, kOpen, kRead, QS(", IOCTL success, [dwValue = 1]."), kClose, QS(" [---]")},
       0,
       1,
       S_OK},
      {"value 0xFFFFFFFE read, shown signed",
       Val(0xFFFFFFFE),
       {kOpenLine, kOpen, kRead, QS(", IOCTL success, [dwValue = -2]."), kClose, QS(" [---]")},
       0,
       0xFFFFFFFE,
       S_OK},
      {"driver reports not read",
       NotRead(),
       {kOpenLine, kOpen, kRead, QS(", Reg read failed."), kClose, QS(" [---]")},
       2,
       0,
       S_OK},
      {"request fails",
       Fails(),
       {kOpenLine, kOpen, kRead, QS(", IOCTL(IOCTL_ZVU_READ_REGISTRY) [return 0], [last error = 31]."), kClose},
       1,
       0,
       S_FALSE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EventLog::Get().Clear();
    m_answers = {{"IsSlideOut", row.answer}};
    DWORD dwError = kPoison, dwValue = kPoison;
    EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue), row.hr);
    EXPECT_EQ(Rendered(), row.events);
    EXPECT_EQ(dwError, row.error);
    EXPECT_EQ(dwValue, row.value);
  }
  // The log was cleared at the start of each row, so the one request left is the last row's,
  // recorded although it failed.
  std::vector<Record> requests = EventLog::Get().Requests("ZVU0:");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(WordAt(requests[0].input, 0), 0x80000002u);
  EXPECT_EQ(TextAt(requests[0].input, 4), "System\\CurrentControlSet\\Keypad");
  EXPECT_EQ(TextAt(requests[0].input, 524), "IsSlideOut");
  EXPECT_TRUE(ZeroFrom(requests[0].input, 1044, 1576));
}

// Each export is tried with one pointer null at a time. The other one keeps its kPoison and even
// the [+++] line is missing, so the check has to come before any write, logging or open.
TEST_F(DeviceInfoTest, NullOutPointersAreRefusedBeforeAnythingHappens) {
  DWORD dw = kPoison;
  DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dw, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(nullptr, &dw), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(&dw, nullptr), E_INVALIDARG);
  EXPECT_EQ(dw, kPoison);
  EXPECT_EQ(info.dwDeviceType, kPoison);
  EXPECT_TRUE(Rendered().empty());
}

}  // namespace
