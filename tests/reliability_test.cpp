// Every platform call of every method failing in turn, drivers answering with
// garbage, and hostile caller input: whatever fails and whatever is handed
// over, no handle leaks, none is closed twice or used after its close, the
// result is one the method may give, and outputs are written only as its
// failure rows allow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "ceplatform_test.h"
#include "hivegate_support.h"
#include "quillonlink.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

constexpr DWORD kFaultError = 1117;  // ERROR_IO_DEVICE

// Fake drivers that answer every request plausibly, or, in garbage mode,
// succeed while filling every output byte with 0xFF: unterminated texts, all
// bits set in every word. Their own platform calls are exempt from faults.
class Drivers {
 public:
  bool garbage = false;
  // When true, enabling the keypad notice sets the caller's event at once, so a wait ends without
  // a real slide. When false, a wait has to be ended by EndEvent.
  bool signalOnRegister = true;
  std::map<std::string, std::shared_ptr<FakeDevice>> devices;

  // The handlers keep a pointer to this object, so it has to stay in place for as long as the
  // devices may be called.
  void Install(const std::function<std::shared_ptr<FakeDevice>(const std::string&)>& add) {
    for (const char* name : {"ZVU0:", "KBD1:", "\\ZVR0:", "\\ZVV0:"}) {
      std::shared_ptr<FakeDevice> d = add(name);
      // Copied into a string that the handler then owns by value; it tells Answer which device was
      // asked.
      std::string device = name;
      d->OnRequest([this, device](const FakeDevice::Request& r) { return Answer(device, r); });
      devices[name] = d;
    }
  }

 private:
  BOOL Answer(const std::string& device, const FakeDevice::Request& r) {
    // The event's handle is the word at bytes 16 to 19, hence at least 20 bytes of input. This
    // step comes before the garbage answer, so waits end in garbage mode too.
    if (device == "KBD1:" && r.code == IOCTL_KEYPAD_NOTIFY_ENABLE && signalOnRegister && r.inLength >= 20) {
      // Without the exemption, a fault meant for the method under test could land on this call.
      ceplat::FaultExemption exempt;
      EventModify(Field32ToHandle(WordAt(std::vector<BYTE>(r.in, r.in + 20), 16)), EVENT_SET);
    }
    if (r.out == nullptr) return TRUE;
    if (garbage) {
      memset(r.out, 0xFF, r.outLength);
      return TRUE;
    }
    // The answer is chosen by the size of the output buffer. The rows of Sweeps() rely on the
    // values given here: 3 and "text" for a registry record, "1.0" for a version record and 1 for
    // a single word.
    if (r.outLength == sizeof(REG_REQUEST)) {
      PutWord(r.out, 1572, 0);
      PutWord(r.out, 1568, 3);
      const char16_t text[] = u"text";
      // sizeof counts the terminator: five units, ten bytes.
      memcpy(r.out + 1048, text, sizeof(text));
    } else if (r.outLength == sizeof(VER_INFO)) {
      const char16_t text[] = u"1.0";
      memcpy(r.out + 520, text, sizeof(text));
    } else if (r.outLength == 4) {
      PutWord(r.out, 0, 1);
    }
    // An output of some other size is left as it was, and the request still succeeds.
    return TRUE;
  }
};

class ReliabilityTest : public HivegateTest {
 public:  // the sweeps' rows call the methods
  void SetUp() override {
    HivegateTest::SetUp();
    m_link = NewObject<IQuillonLink>(ServerLibrary::QuillonLink(), CLSID_QuillonLink, IID_IQuillonLink);
    ASSERT_TRUE(m_link);
    m_drivers.Install([this](const std::string& name) { return AddDevice(name); });
    LONG count;
    // Leaves the count at 1 for the tests that follow.
    m_gate->Initialize(&count);
  }
  void TearDown() override {
    // Comes first because it still needs m_link; the link in turn is released before the base
    // fixture tears down.
    EmptySlot();
    m_link.Reset();
    HivegateTest::TearDown();
  }

  // Ends any monitoring period a call left open.
  void EmptySlot() {
    // A fault still armed from the sweep would otherwise strike the clean-up calls.
    ceplat::ClearFaults();
    DWORD dwError;
    // EndEvent asks for the stop and the wait below consumes it. Both results are ignored, since
    // there may be no open period to end.
    m_link->EndEvent(&dwError);
    DWORD dwSlide;
    // Switched off so that the wait is ended by the stop and not by a keypad notice.
    m_drivers.signalOnRegister = false;
    m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
    m_drivers.signalOnRegister = true;
  }

  ComPtr<IQuillonLink> m_link;
  Drivers m_drivers;
};

// One method under the sweep: arrange (not swept), the call, and the check
// of its outputs against what its rows allow.
struct Sweep {
  const char* name;
  // Runs before the calls are counted and before the fault is armed, so its own platform calls are
  // neither counted nor made to fail.
  std::function<void(ReliabilityTest&)> arrange;
  std::function<void(ReliabilityTest&)> call;
};

// Compares as DWORD, so HRESULTs and plain numbers can share it. The do-while makes it a single
// statement, which the unbraced for loop in the device-information row depends on. The value is
// evaluated a second time when the check fails, so it should have no side effects.
#define CHECK_ONE_OF(value, ...)                                                      \
  do {                                                                                \
    const std::set<DWORD> allowed = {__VA_ARGS__};                                    \
    EXPECT_TRUE(allowed.count(static_cast<DWORD>(value))) << #value " = " << (value); \
  } while (0)

// The rows cannot know which call failed, so they accept either outcome but tie the outputs
// together: a value may be the driver's only if the method reports success, and otherwise has to
// be what that method leaves on failure.
std::vector<Sweep> Sweeps() {
  auto none = [](ReliabilityTest&) {};
  return {
      {"GetSensor", none,
       [](ReliabilityTest& t) {
         DWORD dwEnable = kPoison, dwResult = kPoison;
         EXPECT_EQ(t.m_link->GetSensor(1, &dwEnable, &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
         // The enable word is the 1 that Drivers gives for a four-byte answer; on failure it stays
         // untouched.
         EXPECT_EQ(dwEnable, dwResult == 1 ? 1u : kPoison);
       }},
      {"SetSensor", none,
       [](ReliabilityTest& t) {
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_link->SetSensor(1, 1, &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
       }},
      {"StartEvent", [](ReliabilityTest& t) { t.EmptySlot(); },
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison;
         HRESULT hr = t.m_link->StartEvent(&dwError);
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         // These event methods report failure twice, as S_FALSE and as dwError 1, and the two must
         // agree.
         EXPECT_EQ(dwError, hr == S_OK ? 0u : 1u);
       }},
      {"EndEvent",
       [](ReliabilityTest& t) {
         DWORD dw;
         // EndEvent needs an open period, so one is started outside the sweep.
         t.m_link->StartEvent(&dw);
       },
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison;
         HRESULT hr = t.m_link->EndEvent(&dwError);
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         EXPECT_EQ(dwError, hr == S_OK ? 0u : 1u);
       }},
      {"WaitEvent_QWERTY (notice)",
       [](ReliabilityTest& t) {
         DWORD dw;
         t.m_link->StartEvent(&dw);
       },
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison, dwSlide = kPoison;
         HRESULT hr = t.m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         EXPECT_EQ(dwError, hr == S_OK ? 0u : 1u);
         // On failure the slide is set to 0, not left as it was.
         EXPECT_EQ(dwSlide, hr == S_OK ? 1u : 0u);
       }},
      {"WaitEvent_QWERTY (stop)",
       [](ReliabilityTest& t) {
         DWORD dw;
         t.m_link->StartEvent(&dw);
         // The stop is requested before the wait begins, so the wait in the call finds it already
         // there.
         t.m_link->EndEvent(&dw);
         // With the notice off, only the stop can end the wait, and so the slide is 0 on success
         // as well.
         t.m_drivers.signalOnRegister = false;
       },
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison, dwSlide = kPoison;
         HRESULT hr = t.m_link->WaitEvent_QWERTY(&dwError, &dwSlide);
         // Put back straight after the wait, since later rows expect the notice.
         t.m_drivers.signalOnRegister = true;
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         EXPECT_EQ(dwError, hr == S_OK ? 0u : 1u);
         EXPECT_EQ(dwSlide, 0u);
       }},
      {"IOCTL_RegRead_DeviceInfo", none,
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison;
         DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
         HRESULT hr = t.m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info);
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         if (hr == S_OK) {
           // dwError 2 still comes with S_OK. As the device type and the keyboard value must then
           // be 3, only the other two fields may have been missed.
           CHECK_ONE_OF(dwError, 0, 2);
           EXPECT_EQ(info.dwDeviceType, 3u);
           EXPECT_EQ(info.dwHasKeyboard, 3u);
         } else {
           EXPECT_EQ(dwError, 1u);
         }
         // A failure midway may leave some fields filled and others untouched, but no field may
         // hold a third value.
         for (DWORD field : {info.dwDeviceType, info.dwCustomerType, info.dwHasKeyboard, info.dwHasDualSpeaker})
           CHECK_ONE_OF(field, kPoison, 3);
       }},
      {"IOCTL_RegRead_QWERTYSlide", none,
       [](ReliabilityTest& t) {
         DWORD dwError = kPoison, dwValue = kPoison;
         HRESULT hr = t.m_link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
         CHECK_ONE_OF(hr, S_OK, S_FALSE);
         EXPECT_EQ(dwError, hr == S_OK ? 0u : 1u);
         // Unlike RegistryGetDword, this method writes 0 on failure.
         EXPECT_EQ(dwValue, hr == S_OK ? 3u : 0u);
       }},
      {"DebugOutput", none, [](ReliabilityTest& t) { EXPECT_EQ(t.m_link->DebugOutput(u"text"), S_OK); }},
      {"RegistryGetDword", none,
       [](ReliabilityTest& t) {
         DWORD dwValue = kPoison, dwResult = kPoison;
         EXPECT_EQ(t.m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
         EXPECT_EQ(dwValue, dwResult == 1 ? 3u : kPoison);
       }},
      {"RegistrySetDword", none,
       [](ReliabilityTest& t) {
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->RegistrySetDword(2, u"k", u"v", 1, &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
       }},
      {"RegistryGetString", none,
       [](ReliabilityTest& t) {
         WCHAR szValue[HG_TEXT_CCH] = u"poison";
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->RegistryGetString(2, u"k", u"v", szValue, &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
         EXPECT_EQ(Utf8(szValue), dwResult == 1 ? "text" : "poison");
       }},
      {"RegistrySetString", none,
       [](ReliabilityTest& t) {
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->RegistrySetString(2, u"k", u"v", u"t", &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, 0, 1);
       }},
      {"Initialize and Uninitialize", none,
       [](ReliabilityTest& t) {
         LONG count = 0;
         EXPECT_EQ(t.m_gate->Initialize(&count), S_OK);
         EXPECT_EQ(t.m_gate->Uninitialize(&count), S_OK);
         // SetUp has already counted one, so the pair takes the count from 1 to 2 and back to 1.
         EXPECT_EQ(count, 1);
       }},
      {"QueryDriverDword", none,
       [](ReliabilityTest& t) {
         DWORD dwValue = kPoison;
         EXPECT_EQ(t.m_gate->QueryDriverDword(&dwValue), S_OK);
         // There is no separate result here; a failure shows as the value 0.
         CHECK_ONE_OF(dwValue, 0, 1);
       }},
      {"GetVersionInfo", none,
       [](ReliabilityTest& t) {
         WCHAR szData[HG_TEXT_CCH] = u"poison";
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
         // A failure leaves dwResult untouched; 0 is not an allowed outcome.
         CHECK_ONE_OF(dwResult, kPoison, 1);
         EXPECT_EQ(Utf8(szData), dwResult == 1 ? "1.0" : "poison");
       }},
      {"GetVersionInfo (fallback)",
       [](ReliabilityTest& t) { t.m_drivers.devices["\\ZVV0:"]->RefuseOpens(ERROR_DEV_NOT_EXIST); },
       [](ReliabilityTest& t) {
         WCHAR szData[HG_TEXT_CCH] = u"poison";
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
         // Lifts the refusal made in arrange, so that later rows find the driver again.
         t.m_drivers.devices["\\ZVV0:"]->RefuseOpens(0);
         CHECK_ONE_OF(dwResult, kPoison, 1);
       }},
      {"IsAPNeedUpdate", none,
       [](ReliabilityTest& t) {
         DWORD dwExist = kPoison;
         EXPECT_EQ(t.m_gate->IsAPNeedUpdate(u"Maps", &dwExist), S_OK);
         CHECK_ONE_OF(dwExist, kPoison, 0, 1);
       }},
      {"LaunchAP", none,
       [](ReliabilityTest& t) {
         DWORD dwResult = kPoison;
         EXPECT_EQ(t.m_gate->LaunchAP(u"Maps", &dwResult), S_OK);
         CHECK_ONE_OF(dwResult, kPoison, 0, 1);
       }},
  };
}

TEST_F(ReliabilityTest, EveryPlatformCallOfEveryMethodFailingInTurn) {
  for (const Sweep& sweep : Sweeps()) {
    SCOPED_TRACE(sweep.name);
    // Count the method's platform calls on a clean run.
    sweep.arrange(*this);
    // Reset after arrange and read before EmptySlot, so that the count covers the call alone.
    ceplat::ResetCallCount();
    sweep.call(*this);
    unsigned long long calls = ceplat::InjectableCallCount();
    EmptySlot();
    for (unsigned long long k = 0; k < calls; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k + 1) + " of " + std::to_string(calls));
      // Taken before arrange and compared after EmptySlot, so a period opened by the one and
      // closed by the other does not look like a leak.
      ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
      sweep.arrange(*this);
      // Lets k calls pass and fails the next one, once. A method with three platform calls thus
      // runs four times: once clean, then with the first, second and third call failing.
      ceplat::FailCall("*", kFaultError, 1, static_cast<unsigned>(k));
      sweep.call(*this);
      EmptySlot();
      ceplat::VerifierCounts after = ceplat::GetVerifierCounts();
      EXPECT_EQ(after.OpenHandles(), before.OpenHandles());
      EXPECT_EQ(after.Violations(), before.Violations());
    }
    std::printf("[ sweep    ] %-28s %llu failure points\n", sweep.name, calls);
    EventLog::Get().Clear();
  }
}

TEST_F(ReliabilityTest, DriversThatSucceedWithGarbageCannotMakeAMethodOverrun) {
  m_drivers.garbage = true;
  const DWORD kAllBits = 0xFFFFFFFF;
  // Every registry answer reports dwError 0xFFFFFFFF: a failure, traced.
  DWORD dwValue = kPoison, dwResult = kPoison;
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u);
  EXPECT_EQ(dwValue, kPoison);
  // The error is printed with %d, which shows 0xFFFFFFFF as -1.
  EXPECT_EQ(TraceTexts(Lines()).back(), "E:RegistryGetDword Error code = -1");

  // Unterminated version text filling its field: cut at 259 units and ended.
  WCHAR szData[HG_TEXT_CCH + 8];
  for (WCHAR& ch : szData) ch = u'#';
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  // The driver filled the field without a terminator, so finding an end after 259 units shows that
  // the method put one there.
  EXPECT_EQ(ceplat::WString(szData).size(), 259u);
  EXPECT_EQ(szData[HG_TEXT_CCH], u'#');

  // Every bit set in the answer words.
  EXPECT_EQ(m_gate->QueryDriverDword(&dwValue), S_OK);
  // Words from the driver are passed on unchanged; the methods do not reduce them to 0 or 1.
  EXPECT_EQ(dwValue, kAllBits);
  DWORD dwExist = kPoison;
  EXPECT_EQ(m_gate->IsAPNeedUpdate(u"Maps", &dwExist), S_OK);
  EXPECT_EQ(dwExist, kAllBits);
  DWORD dwEnable = kPoison;
  EXPECT_EQ(m_link->GetSensor(1, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwEnable, kAllBits);

  DWORD dwError = kPoison;
  DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info), S_OK);
  EXPECT_EQ(dwError, 2u) << "dwError 0xFFFFFFFF reads as not read";
  // The OR is 0 only if each of the four fields is 0, so a value that was not read is cleared here
  // rather than left as kPoison.
  EXPECT_EQ(info.dwDeviceType | info.dwCustomerType | info.dwHasKeyboard | info.dwHasDualSpeaker, 0u);

  // An event-data word with every bit set is a slide out; W19 shows 1.
  ASSERT_EQ(m_link->StartEvent(&dwError), S_OK);
  DWORD dwSlide = kPoison;
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  // The slide is reduced to 1, in contrast to the words above that pass through as they are.
  EXPECT_EQ(dwSlide, 1u);
}

TEST_F(ReliabilityTest, NullForEveryPointerOneAtATimeAndAllAtOnce) {
  DWORD a = kPoison, b = kPoison;
  WCHAR sz[HG_TEXT_CCH] = u"poison";
  DEVICE_INFO info = {kPoison, kPoison, kPoison, kPoison};
  // Each call either refuses or works; none crashes, none writes through a
  // pointer it was not given.
  EXPECT_EQ(m_link->GetSensor(1, nullptr, &a), S_OK);
  EXPECT_EQ(m_link->GetSensor(1, &a, nullptr), S_OK);
  EXPECT_EQ(m_link->GetSensor(1, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_link->SetSensor(1, 1, nullptr), S_OK);
  EXPECT_EQ(m_link->StartEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->EndEvent(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(nullptr, &a), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&a, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&a, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(nullptr, &a), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(&a, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->IOCTL_RegRead_QWERTYSlide(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_link->DebugOutput(nullptr), S_OK);
  // Both variables were handed over as the one good pointer beside a null, so this shows that a
  // refused call writes nothing through the pointer it did get.
  EXPECT_EQ(a, kPoison);
  EXPECT_EQ(info.dwDeviceType, kPoison);

  EXPECT_EQ(m_gate->RegistryGetDword(2, nullptr, u"v", &a, &b), S_OK);
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", nullptr, &a, &b), S_OK);
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", nullptr, &b), S_OK);
  EXPECT_EQ(m_gate->RegistryGetDword(2, u"k", u"v", &a, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistryGetDword(2, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistrySetDword(2, nullptr, nullptr, 1, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistryGetString(2, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistryGetString(2, u"k", u"v", nullptr, &b), S_OK);
  EXPECT_EQ(m_gate->RegistrySetString(2, nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_gate->RegistrySetString(2, u"k", u"v", nullptr, &b), S_OK);
  // Covers the registry calls above in one go: those that got one valid output and one null
  // argument left the valid one alone.
  EXPECT_EQ(a, kPoison);
  EXPECT_EQ(b, kPoison);
  EXPECT_EQ(m_gate->Initialize(nullptr), S_OK);
  EXPECT_EQ(m_gate->Uninitialize(nullptr), S_OK);
  EXPECT_EQ(m_gate->QueryDriverDword(nullptr), S_OK);
  EXPECT_EQ(m_gate->GetVersionInfo(nullptr, sz, &b), S_OK);
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", nullptr, &b), S_OK);
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", sz, nullptr), S_OK);
  EXPECT_EQ(m_gate->GetVersionInfo(nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(m_gate->IsAPNeedUpdate(nullptr, &a), S_OK);
  EXPECT_EQ(m_gate->IsAPNeedUpdate(u"Maps", nullptr), S_OK);
  EXPECT_EQ(m_gate->IsAPNeedUpdate(nullptr, nullptr), S_OK);
  EXPECT_EQ(m_gate->LaunchAP(nullptr, &a), S_OK);
  EXPECT_EQ(m_gate->LaunchAP(u"Maps", nullptr), S_OK);
  EXPECT_EQ(m_gate->LaunchAP(nullptr, nullptr), S_OK);
  EXPECT_EQ(a, kPoison);
}

TEST_F(ReliabilityTest, TextsAtAndAroundEveryBoundAndFullOfConversions) {
  for (size_t length : {0u, 255u, 256u, 257u, 259u, 260u, 5000u}) {
    SCOPED_TRACE(length);
    ceplat::WString text(length, u'x');
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->RegistrySetString(2, text.c_str(), u"v", u"t", &dwResult), S_OK);
    // 256 units are accepted and 257 refused, for the key path here and for the text below.
    EXPECT_EQ(dwResult, length <= 256 ? 1u : kPoison);
    // Reset, or the result of the first call would pass for that of the second.
    dwResult = kPoison;
    EXPECT_EQ(m_gate->RegistrySetString(2, u"k", u"v", text.c_str(), &dwResult), S_OK);
    EXPECT_EQ(dwResult, length <= 256 ? 1u : kPoison);
    WCHAR szData[HG_TEXT_CCH];
    // This call and the three after it have to return S_OK even for 5000 units. How far such texts
    // are read is tested with GuardedText below.
    EXPECT_EQ(m_gate->GetVersionInfo(text.c_str(), szData, &dwResult), S_OK);
    DWORD dwExist = kPoison;
    EXPECT_EQ(m_gate->IsAPNeedUpdate(text.c_str(), &dwExist), S_OK);
    EXPECT_EQ(m_gate->LaunchAP(text.c_str(), &dwResult), S_OK);
    EXPECT_EQ(m_link->DebugOutput(text.c_str()), S_OK);
  }
  // Conversions in every text the servers take: printed, never read as a format.
  const char16_t* hostile = u"%s%s%s%n%n%d%x%S%ls%%";
  EventLog::Get().Clear();
  DWORD dwResult = 0;
  WCHAR szData[HG_TEXT_CCH];
  m_gate->GetVersionInfo(hostile, szData, &dwResult);
  m_link->DebugOutput(hostile);
  std::vector<std::string> lines = Lines();
  // GetVersionInfo writes the first four lines, with the search key in the second, and DebugOutput
  // writes the last.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[1].find("VerInfo.szSearchKey = %s%s%s%n%n%d%x%S%ls%%."), std::string::npos) << lines[1];
  EXPECT_EQ(lines[4], "%s%s%s%n%n%d%x%S%ls%%");
}

// A text of `cch` units with no terminator, ending exactly at a page that
// cannot be read: a read past the method's bound faults.
class GuardedText {
 public:
  explicit GuardedText(size_t cch) {
    m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Two adjacent pages: the first holds the text, the second is made unreadable below.
    m_base = static_cast<char*>(mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(m_base + m_page, m_page, PROT_NONE);
    // Counted back in units from the page boundary. With 4096-byte pages, 257 units start at byte
    // 3582 and end exactly at 4096. The text has to fit in one page; the longest used here is 520
    // bytes.
    m_text = reinterpret_cast<WCHAR*>(m_base + m_page) - cch;
    for (size_t i = 0; i < cch; ++i) m_text[i] = u'g';
  }
  ~GuardedText() { munmap(m_base, 2 * m_page); }
  // Valid only while the object lives, since the destructor unmaps both pages.
  const WCHAR* Text() const { return m_text; }

 private:
  size_t m_page;
  char* m_base;
  WCHAR* m_text;
};

TEST_F(ReliabilityTest, UnterminatedTextsAtAGuardedPageAreReadOnlyUpToTheBound) {
  {
    // Key path, value name and text: refused after reading at most 257 units.
    GuardedText text(257);
    DWORD dwValue = kPoison, dwResult = kPoison;
    WCHAR sz[HG_TEXT_CCH];
    EXPECT_EQ(m_gate->RegistryGetDword(2, text.Text(), u"v", &dwValue, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistryGetString(2, u"k", text.Text(), sz, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistrySetString(2, u"k", u"v", text.Text(), &dwResult), S_OK);
    // Two calls share this variable with the read before them, so kPoison here means that each of
    // the three was refused.
    EXPECT_EQ(dwResult, kPoison);
  }
  {
    // A search key: cut after 259 units.
    GuardedText text(259);
    WCHAR szData[HG_TEXT_CCH];
    DWORD dwResult = kPoison;
    EXPECT_EQ(m_gate->GetVersionInfo(text.Text(), szData, &dwResult), S_OK);
    EXPECT_EQ(dwResult, 1u);
  }
  {
    // An application text: at most 260 units fill the block.
    GuardedText text(260);
    DWORD dwExist = kPoison, dwResult = kPoison;
    EXPECT_EQ(m_gate->IsAPNeedUpdate(text.Text(), &dwExist), S_OK);
    EXPECT_EQ(m_gate->LaunchAP(text.Text(), &dwResult), S_OK);
    EXPECT_EQ(dwResult, 1u);
  }
}

}  // namespace
