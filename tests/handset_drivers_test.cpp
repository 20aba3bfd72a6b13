// The simulated handset's drivers, through its C API and through the real
// servers: slides seen by a waiting monitor, sharing, devices taken away,
// registry answers, applications, saving and bad profiles.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "handset.h"
#include "hivegate_support.h"
#include "quillonlink.h"
#include "zvdriver.h"

using namespace testsupport;

namespace {

// Drives a simulated handset from two sides: the handset_* C calls set it up and inspect it, while
// the server objects and plain CreateFileW and DeviceIoControl calls use its devices. The fixture
// starts a handset without a profile path before each test and stops it afterwards, so each test
// begins with a handset of its own. What is done on one side is often checked on the other, as
// when a sensor switched through the link is read back from the registry. One handset runs at a
// time, so a test that needs another profile stops the running one first and leaves one started
// for the teardown.
class HandsetTest : public HivegateTest {
 protected:
  // The base fixture is set up first and the link is created last, once the handset is running. A
  // failed ASSERT here skips the test body, but GoogleTest still runs TearDown, which therefore
  // has to work with an empty m_link.
  void SetUp() override {
    HivegateTest::SetUp();
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
    m_link = NewObject<IQuillonLink>(ServerLibrary::QuillonLink(), CLSID_QuillonLink, IID_IQuillonLink);
    ASSERT_TRUE(m_link);
  }
  // Undoes SetUp in reverse order: the link is released while the handset still runs, then the
  // handset stops, then the base fixture is taken down.
  void TearDown() override {
    m_link.Reset();
    // The keypad's own event handles go with the handset.
    handset_stop();
    HivegateTest::TearDown();
  }

  // Reads the stored slide position through the server. The value starts at 0xDEAD, so a call that
  // writes nothing cannot pass for 0 or 1, the two positions the tests expect.
  DWORD SlideValue() {
    DWORD dwError = 0, dwValue = 0xDEAD;
    m_link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
    EXPECT_EQ(dwError, 0u);
    return dwValue;
  }

  ComPtr<IQuillonLink> m_link;
};

TEST_F(HandsetTest, ASlideIsSeenByTheWaitingMonitorAndKeptInTheRegistry) {
  DWORD dwError = 0, dwSlide = 0;
  ASSERT_EQ(m_link->StartEvent(&dwError), S_OK);
  EXPECT_EQ(SlideValue(), 0u);
  // Starts as a failure, so S_OK below can only come from a wait that returned. The waiter writes
  // hr, dwError and dwSlide by reference, so this thread leaves them alone until the join.
  HRESULT hr = E_FAIL;
  std::thread waiter([&] { hr = m_link->WaitEvent_QWERTY(&dwError, &dwSlide); });
  {
    // The slide must not be made before a key registration exists, so this polls the handset's
    // count. Up to the join the checks are EXPECT, not ASSERT: returning early would destroy a
    // joinable std::thread, which ends the process.
    StepLimit limit("waiting for the key registration");
    while (handset_key_registrations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(handset_slide_keyboard(1), 0u);
  JoinWithin(waiter, "the waiter released by the slide");
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(dwSlide, 1u);
  EXPECT_EQ(SlideValue(), 1u);

  // A slide while nobody waits is kept for the next wait.
  EXPECT_EQ(handset_slide_keyboard(0), 0u);
  // The position expected next is 0, so the variable gets a value that is neither position; an
  // untouched result would show.
  dwSlide = 0xDEAD;
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);
  EXPECT_EQ(dwSlide, 0u);
  EXPECT_EQ(SlideValue(), 0u);
  // After EndEvent a wait still returns S_OK without a new slide, so S_OK alone does not tell a
  // caller that the keyboard moved.
  EXPECT_EQ(m_link->EndEvent(&dwError), S_OK);
  EXPECT_EQ(m_link->WaitEvent_QWERTY(&dwError, &dwSlide), S_OK);  // the stop
}

// Sharing is checked in both directions: an exclusive request fails while shared handles are open,
// and a sharing request fails while an exclusive handle is open.
TEST_F(HandsetTest, AnExclusiveOpenExcludesEveryOtherOpen) {
  // Share mode 3 is FILE_SHARE_READ | FILE_SHARE_WRITE; 0 asks for the device alone.
  auto open = [](DWORD share) {
    return CreateFileW(u"ZVU0:", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE shared1 = open(3), shared2 = open(3);
  EXPECT_NE(shared1, INVALID_HANDLE_VALUE);
  EXPECT_NE(shared2, INVALID_HANDLE_VALUE);
  // Clears the last error, so the sharing violation read below must come from the refused open and
  // not from an earlier call.
  SetLastError(0);
  EXPECT_EQ(open(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Both shared handles have to go before the exclusive open; one left open would be enough to
  // refuse it.
  CloseHandle(shared1);
  CloseHandle(shared2);
  HANDLE exclusive = open(0);
  EXPECT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(open(3), INVALID_HANDLE_VALUE);
  // The sensor calls open without sharing: refused like any failed open.
  DWORD dwEnable = 0, dwResult = 0xDEAD;
  // The HRESULT stays S_OK although the device could not be opened; the failure shows only in
  // dwResult, which goes from 0xDEAD to 0. The same call gives 1 once the exclusive handle is
  // closed.
  EXPECT_EQ(m_link->GetSensor(1, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u);
  CloseHandle(exclusive);
  EXPECT_EQ(m_link->GetSensor(1, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
}

// Sensor 9 is set to 2 and sensor 10 is left alone, so reading 0 for 10 right after 2 for 9 shows
// that the states are kept apart and that the output is really written.
TEST_F(HandsetTest, SensorsKeepTheirStatesByType) {
  DWORD dwResult = 0, dwEnable = 0xDEAD;
  EXPECT_EQ(m_link->SetSensor(9, 2, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  EXPECT_EQ(m_link->GetSensor(9, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwEnable, 2u);
  EXPECT_EQ(m_link->GetSensor(10, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwEnable, 0u) << "a sensor never switched reads as off";
  uint32_t stored = 0;
  // The state lives in the handset's registry as a dword whose value name is the sensor type, so
  // the C API can read what the link wrote.
  EXPECT_EQ(handset_get_dword(2, "Software\\Zorvane\\Sensors", "9", &stored), 0u);
  EXPECT_EQ(stored, 2u);
}

TEST_F(HandsetTest, DeviceInformationComesFromTheProfile) {
  // Written before the read, so the answer must come from the registry as it is now. The number
  // has its top bit set and must arrive unchanged as an unsigned 32-bit value.
  handset_set_dword(2, "Software\\Zorvane\\APP_CUST", "DeviceType", 0x80000001);
  DWORD dwError = 0xDEAD;
  DEVICE_INFO info = {0, 0, 0, 0};
  EXPECT_EQ(m_link->IOCTL_RegRead_DeviceInfo(&dwError, &info), S_OK);
  EXPECT_EQ(dwError, 0u);
  EXPECT_EQ(info.dwDeviceType, 0x80000001u);
  EXPECT_EQ(info.dwCustomerType, 1u);
  EXPECT_EQ(info.dwHasKeyboard, 1u);
  EXPECT_EQ(info.dwHasDualSpeaker, 1u);
}

TEST_F(HandsetTest, TheRegistryDriverStoresReadsAndReportsErrors) {
  Init();
  DWORD dwResult = 0, dwValue = 0;
  WCHAR szValue[HG_TEXT_CCH];
  // The value is written as Software\T and S but read back as software\t and s, so the lookup has
  // to ignore case. The C API then finds the same text and returns it in UTF-8.
  EXPECT_EQ(m_gate->RegistrySetString(1, u"Software\\T", u"S", u"hello", &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  EXPECT_EQ(m_gate->RegistryGetString(1, u"software\\t", u"s", szValue, &dwResult), S_OK);
  EXPECT_EQ(Utf8(szValue), "hello");
  char text[32];
  EXPECT_EQ(handset_get_string(1, "Software\\T", "S", text, sizeof(text), nullptr), 0u);
  EXPECT_STREQ(text, "hello");
  // Empties the log so that it holds just the lines of the two failing reads below.
  EventLog::Get().Clear();
  // S holds a text, so reading it as a number logs 1629 (ERROR_DATATYPE_MISMATCH); the absent
  // value logs 2 (ERROR_FILE_NOT_FOUND). Both calls still return S_OK.
  EXPECT_EQ(m_gate->RegistryGetDword(1, u"Software\\T", u"S", &dwValue, &dwResult), S_OK);
  EXPECT_EQ(m_gate->RegistryGetDword(1, u"Software\\T", u"Missing", &dwValue, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u);
  std::vector<std::string> texts = TraceTexts(Lines());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"E:RegistryGetDword Error code = 1629", "E:RegistryGetDword Error code = 2"}));
  EXPECT_TRUE(handset_registry_changed());
}

// A request to the registry driver that fails leaves the record's value
// fields as they were sent: a failed dword read does not clear dwData, a
// failed string read does not touch szData.
TEST_F(HandsetTest, AFailedReadOfTheRegistryDriverLeavesTheRequestsValueAsSent) {
  const struct {
    const char* what;
    DWORD hKey;
    const char16_t* key;
    const char16_t* name;
    DWORD dwType;
    DWORD error;
    DWORD dwData;  // what the record holds after
  } rows[] = {
      {"a number", ZV_HKEY_LOCAL_MACHINE, u"Software\\Zorvane\\APP_CUST", u"DeviceType", REQ_TYPE_DWORD, 0, 3},
      {"a text as a number", ZV_HKEY_LOCAL_MACHINE, u"Software\\Zorvane\\Versions", u"Radio", REQ_TYPE_DWORD, 1629,
       0xCAFEF00D},
      {"a missing number", ZV_HKEY_LOCAL_MACHINE, u"Software\\Zorvane\\APP_CUST", u"Missing", REQ_TYPE_DWORD, 2,
       0xCAFEF00D},
      {"a number of an unknown root", 0x80000009, u"Software", u"X", REQ_TYPE_DWORD, 6, 0xCAFEF00D},
      {"a number as a text", ZV_HKEY_LOCAL_MACHINE, u"Software\\Zorvane\\APP_CUST", u"DeviceType", REQ_TYPE_STRING,
       1629, 0xCAFEF00D},
  };
  HANDLE h = CreateFileW(u"\\ZVR0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    REG_REQUEST request;
    memset(&request, 0, sizeof(request));
    request.hKey = row.hKey;
    std::char_traits<WCHAR>::copy(request.szSubKey, row.key, std::char_traits<WCHAR>::length(row.key));
    std::char_traits<WCHAR>::copy(request.szValueName, row.name, std::char_traits<WCHAR>::length(row.name));
    request.dwType = row.dwType;
    std::char_traits<WCHAR>::copy(request.szData, u"as sent", 7);
    request.dwData = 0xCAFEF00D;
    DWORD dwBytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_ZVR_GET_VALUE, nullptr, 0, &request, sizeof(request), &dwBytes, nullptr));
    EXPECT_EQ(request.dwError, row.error);
    EXPECT_EQ(request.dwData, row.dwData);
    EXPECT_EQ(Utf8(request.szData), "as sent");
  }
  CloseHandle(h);
}

// The registry driver refuses an open while another handle is open (share
// mode 0), so the registry methods must close their handle before another
// one opens: eight threads of calls, none refused.
TEST_F(HandsetTest, EightThreadsOfRegistryCallsAreNeverRefusedByTheExclusiveDriver) {
  ASSERT_EQ(Init(), 1);
  constexpr int kThreads = 8, kCallsPerThread = 4000;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has value names of its own, n0 and s0 for thread 0, so the threads compete for
      // the driver but never for a value.
      const WString number = u"n" + W(std::to_string(t)), text = u"s" + W(std::to_string(t));
      WCHAR szValue[HG_TEXT_CCH];
      for (int i = 0; i < kCallsPerThread; ++i) {
        DWORD dwValue = 0, dwResult = 0;
        // The order matters: in every round of four a thread writes its number before reading it
        // and its text before reading that. A read therefore has a value to find, and a result
        // other than 1 means the call failed.
        switch (i % 4) {
          case 0: m_gate->RegistrySetDword(2, u"Software\\Stress", number.c_str(), i, &dwResult); break;
          case 1: m_gate->RegistryGetDword(2, u"Software\\Stress", number.c_str(), &dwValue, &dwResult); break;
          case 2: m_gate->RegistrySetString(2, u"Software\\Stress", text.c_str(), u"t", &dwResult); break;
          case 3: m_gate->RegistryGetString(2, u"Software\\Stress", text.c_str(), szValue, &dwResult); break;
        }
        if (dwResult != 1) ++refused;
        // Thread 0 empties the shared log at its calls 0, 1000, 2000 and 3000, so lines do not
        // pile up over the 32000 calls.
        if (i % 1000 == 0 && t == 0) EventLog::Get().Clear();
      }
    });
  }
  for (auto& th : threads) JoinWithin(th, "a thread of registry calls", 10 * kWaitLimitMs);
  EventLog::Get().Clear();
  EXPECT_EQ(refused.load(), 0) << "of " << kThreads * kCallsPerThread << " calls";
}

// The version text is the same with and without the device, so only the log tells which way it was
// obtained. The log is cleared before each call because index 2 counts from that call's first
// line.
TEST_F(HandsetTest, ATakenDeviceFailsItsOpensUntilItIsBack) {
  ASSERT_EQ(handset_remove_device("\\ZVV0:"), 0u);
  WCHAR szData[HG_TEXT_CCH];
  DWORD dwResult = 0;
  EventLog::Get().Clear();
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
  EXPECT_EQ(Utf8(szData), "RADIO 7.12.2.8");
  EXPECT_EQ(TraceTexts(Lines())[2], "E:CreateFile Fail.") << "answered by the fallback";
  ASSERT_EQ(handset_restore_device("\\ZVV0:"), 0u);
  EventLog::Get().Clear();
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
  EXPECT_EQ(TraceTexts(Lines())[2], "E:GetVersionInfo, pszData = RADIO 7.12.2.8.");
  EXPECT_EQ(handset_remove_device("NOPE:"), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(HandsetTest, AFaultOnDemandFailsTheChosenRequestsUntilClearedAndTheServersSeeIt) {
  // The sensor reads fail with error 31; the switches still pass.
  ASSERT_EQ(handset_set_fault("ZVU0:", IOCTL_ZVU_SENSOR_GET, 31, 0), 0u) << handset_last_error_text();
  // 0xDEAD is 57005 in decimal, the bIsEnable in the log line expected below: the failed read left
  // dwEnable as the caller had it, while dwResult was set to 0.
  DWORD dwResult = 0xDEAD, dwEnable = 0xDEAD;
  EventLog::Get().Clear();
  EXPECT_EQ(m_link->GetSensor(9, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u) << "the read failed as the driver answered";
  EXPECT_EQ(Lines(), (std::vector<std::string>{"[COM_Sensor]Return to Managed code type=9 bIsEnable=57005"}));
  // The fault names only the GET code, so this switch goes through and stores 1, which is the
  // state read back after the fault is cleared.
  EXPECT_EQ(m_link->SetSensor(9, 1, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u) << "another control code passes";

  // Every request of the version driver, with the error the server logs.
  ASSERT_EQ(handset_set_fault("\\ZVV0:", 0, 5, 1), 0u);
  WCHAR szData[HG_TEXT_CCH];
  EventLog::Get().Clear();
  // Set again because the call before left 1 here. Unlike GetSensor, which writes 0 on failure,
  // GetVersionInfo leaves the result alone when its request fails.
  dwResult = 0xDEAD;
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0xDEADu) << "a failed request writes no result";
  EXPECT_EQ(TraceTexts(Lines())[2], "E:IOCTL_ZVR_GETALL_DRIVER_VERSION IO control Fail.");

  // Cleared, both answer as before.
  EXPECT_EQ(handset_clear_fault("ZVU0:"), 0u);
  EXPECT_EQ(handset_clear_fault("\\ZVV0:"), 0u);
  EXPECT_EQ(m_link->GetSensor(9, &dwEnable, &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  EXPECT_EQ(dwEnable, 1u);
  EXPECT_EQ(m_gate->GetVersionInfo(u"Radio", szData, &dwResult), S_OK);
  EXPECT_EQ(Utf8(szData), "RADIO 7.12.2.8");

  const struct {
    const char* device;
    // Here code is the return value expected from handset_set_fault, not a control code; the loop
    // passes 0 as the control code for every row.
    uint32_t error, delay, code;
  } refused[] = {
      {"NOPE:", 5, 0, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)},     // no such device
      {"ZVU0:", 0, 0, static_cast<uint32_t>(ERROR_INVALID_PARAMETER)},  // neither an error nor a delay
      {nullptr, 5, 0, static_cast<uint32_t>(ERROR_INVALID_PARAMETER)},  // no name
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.device ? row.device : "null");
    EXPECT_EQ(handset_set_fault(row.device, 0, row.error, row.delay), row.code);
  }
}

TEST_F(HandsetTest, ApplicationsAreCheckedAndLaunchesRecorded) {
  DWORD dwExist = 0xDEAD, dwResult = 0xDEAD;
  EXPECT_EQ(m_gate->IsAPNeedUpdate(u"Maps", &dwExist), S_OK);
  EXPECT_EQ(dwExist, 1u);
  EXPECT_EQ(m_gate->IsAPNeedUpdate(u"Solitaire", &dwExist), S_OK);
  EXPECT_EQ(dwExist, 0u);
  // Two launches must give a count of 2, so each launch is recorded and not just the fact that the
  // application ran.
  EXPECT_EQ(m_gate->LaunchAP(u"Maps", &dwResult), S_OK);
  EXPECT_EQ(m_gate->LaunchAP(u"Maps", &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  EXPECT_EQ(handset_launch_count("Maps"), 2u);
  dwResult = 0xDEAD;
  EXPECT_EQ(m_gate->LaunchAP(u"Solitaire", &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0xDEADu) << "a failed launch leaves the result";
  DWORD dwValue = 0;
  EXPECT_EQ(m_gate->QueryDriverDword(&dwValue), S_OK);
  EXPECT_EQ(dwValue, 0x00070002u);
}

// Most rows pass a length that the driver refuses. The GETEVENTDATA pair marks a limit: 519 bytes
// fail the length check, while 520 pass it and fail later for want of a notice. The last two rows
// show that a code is refused by a device that does not know it.
TEST_F(HandsetTest, DriversCheckBufferLengthsAndRefuseUnknownCodes) {
  const struct {
    const char* device;
    DWORD code;
    DWORD inLength;
    DWORD outLength;
    DWORD error;
  } rows[] = {
      {"ZVU0:", IOCTL_ZVU_SENSOR_SET, 11, 0, ERROR_INVALID_PARAMETER},
      {"ZVU0:", IOCTL_ZVU_SENSOR_GET, 4, 3, ERROR_INVALID_PARAMETER},
      {"ZVU0:", IOCTL_ZVU_READ_REGISTRY, 1576, 1575, ERROR_INVALID_PARAMETER},
      {"ZVU0:", IOCTL_ZVU_GETEVENTDATA, 519, 4, ERROR_INVALID_PARAMETER},
      {"ZVU0:", IOCTL_ZVU_GETEVENTDATA, 520, 4, ERROR_NOT_FOUND},  // no notice for that name
      {"KBD1:", IOCTL_KEYPAD_NOTIFY_ENABLE, 31, 0, ERROR_INVALID_PARAMETER},
      {"\\ZVR0:", IOCTL_ZVR_GET_VALUE, 0, 1000, ERROR_INVALID_PARAMETER},
      {"\\ZVR0:", IOCTL_ZVR_GETALL_DRIVER_VERSION, 0, 1040, ERROR_NOT_FOUND},  // empty search key
      {"\\ZVV0:", IOCTL_ZVV_ISAPEXIST, 520, 2, ERROR_INVALID_PARAMETER},
      {"\\ZVV0:", 0xF0200010, 0, 0, ERROR_NOT_SUPPORTED},
      {"KBD1:", IOCTL_ZVU_SENSOR_GET, 4, 4, ERROR_NOT_SUPPORTED},
  };
  // Larger than the longest length in the table, 1576, so the lengths given to the driver never
  // exceed the real buffers.
  std::vector<BYTE> in(2048, 0), out(2048, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.device) + " " + std::to_string(row.code));
    // Opened with sharing, and closed at the end of each round, so that the refusal tested is that
    // of the request and not of the open.
    HANDLE h = CreateFileW(W(row.device).c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, row.code, row.inLength ? in.data() : nullptr, row.inLength,
                                 row.outLength ? out.data() : nullptr, row.outLength, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), row.error);
    CloseHandle(h);
  }
}

std::string TempDir() { return MakeTempDir("handset-test"); }

// Lists a directory without names that start with a dot. That leaves out "." and "..", but also
// the lock file that the saving test unlinks by name. A directory that cannot be opened gives an
// empty list.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

TEST_F(HandsetTest, SavingReplacesTheFileWholeAndLeavesNoTemporaryFile) {
  std::string dir = TempDir();
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/profile.reg";
  // The unnamed stream is destroyed at the end of the statement, so the old file is written and
  // closed before the save replaces it.
  std::ofstream(path)
      << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Old]\n\"Kept\"=dword:1\n";
  handset_set_string(1, "Software\\Saved", "Name", "value");
  char error[256] = "";
  ASSERT_EQ(handset_save(path.c_str(), error, sizeof(error)), 0u) << error;
  EXPECT_EQ(Files(dir), std::vector<std::string>{"profile.reg"});
  EXPECT_FALSE(handset_registry_changed());
  // The saved file starts a handset of its own with the value in it.
  handset_stop();
  // The first handset had to be stopped before this, since a second start is refused while one
  // runs.
  ASSERT_EQ(handset_start(path.c_str(), error, sizeof(error)), 0u) << error;
  char text[32];
  EXPECT_EQ(handset_get_string(1, "Software\\Saved", "Name", text, sizeof(text), nullptr), 0u);
  EXPECT_STREQ(text, "value");
  // A target that cannot be written gets an error and leaves nothing behind.
  EXPECT_NE(handset_save((dir + "/missing/profile.reg").c_str(), error, sizeof(error)), 0u);
  EXPECT_NE(std::string(error).find("missing"), std::string::npos) << error;
  EXPECT_EQ(Files(dir), std::vector<std::string>{"profile.reg"});
  unlink(path.c_str());
  // Files does not show this lock file, yet rmdir removes only an empty directory, so it has to be
  // unlinked here.
  unlink((dir + "/.profile.reg.lock").c_str());
  rmdir(dir.c_str());
}

TEST_F(HandsetTest, ABadProfileStartsNothing) {
  handset_stop();
  std::string dir = TempDir();
  std::string path = dir + "/bad.reg";
  std::ofstream(path) << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\X]\n\"A\"=hex:0\n";
  char error[256] = "";
  EXPECT_NE(handset_start(path.c_str(), error, sizeof(error)), 0u);
  EXPECT_EQ(std::string(error), path + ":4: a byte list needs two hexadecimal digits per byte, separated by commas");
  EXPECT_FALSE(handset_running());
  EXPECT_EQ(CreateFileW(u"ZVU0:", 0, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_NE(handset_start((dir + "/none.reg").c_str(), error, sizeof(error)), 0u);
  unlink(path.c_str());
  rmdir(dir.c_str());
  // Starts a handset again, so that TearDown finds one running as after the other tests.
  ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
}

}  // namespace

namespace {

// Every failure of the C API names its code and leaves an explanation; a
// success clears it.
TEST_F(HandsetTest, EachFailureOfTheCApiHasANamedCodeAndAnExplanation) {
  // This number serves twice: as the value of the wrong type in the second row, and as the read
  // that succeeds after each failure.
  ASSERT_EQ(handset_set_dword(1, "Software\\T", "D", 7), HANDSET_OK);
  uint32_t dw = 0;
  char text[8];
  const struct {
    const char* what;
    // Kept as a function so that the call is made inside the loop: the last error text belongs to
    // the latest call and has to be read before another one replaces it.
    std::function<uint32_t()> call;
    uint32_t code;
    const char* name;
    const char* explains;
  } rows[] = {
      {"missing value", [&] { return handset_get_dword(1, "Software\\T", "Nope", &dw); }, HANDSET_ERR_NOT_FOUND,
       "HANDSET_ERR_NOT_FOUND", "value \"Nope\""},
      {"other type", [&] { return handset_get_string(1, "Software\\T", "D", text, sizeof(text), nullptr); },
       HANDSET_ERR_TYPE_MISMATCH, "HANDSET_ERR_TYPE_MISMATCH", "of another type"},
      {"bad root", [&] { return handset_get_dword(9, "K", "V", &dw); }, HANDSET_ERR_INVALID_PARAMETER,
       "HANDSET_ERR_INVALID_PARAMETER", "root 9"},
      {"unknown device", [] { return handset_remove_device("XYZ9:"); }, HANDSET_ERR_NOT_FOUND, "HANDSET_ERR_NOT_FOUND",
       "no device \"XYZ9:\""},
      {"second start", [] { return handset_start(nullptr, nullptr, 0); }, HANDSET_ERR_ALREADY_EXISTS,
       "HANDSET_ERR_ALREADY_EXISTS", "already running"},
      {"control character", [] { return handset_set_string(1, "Software\\T", "S", "a\x01"); },
       HANDSET_ERR_INVALID_PARAMETER, "HANDSET_ERR_INVALID_PARAMETER", "cannot hold"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.call(), row.code);
    EXPECT_STREQ(handset_error_name(row.code), row.name);
    EXPECT_NE(std::string(handset_last_error_text()).find(row.explains), std::string::npos)
        << handset_last_error_text();
    ASSERT_EQ(handset_get_dword(1, "Software\\T", "D", &dw), HANDSET_OK);
    EXPECT_STREQ(handset_last_error_text(), "");
  }
  // Stopped, every driving call says why.
  handset_stop();
  EXPECT_EQ(handset_slide_keyboard(1), HANDSET_ERR_NOT_READY);
  EXPECT_NE(std::string(handset_last_error_text()).find("not running"), std::string::npos);
  EXPECT_EQ(handset_save("x.reg", nullptr, 0), HANDSET_ERR_NOT_READY);
  // An unknown code still gets a name, so callers can print the result without a check for null.
  EXPECT_STREQ(handset_error_name(4242), "HANDSET_ERR_UNKNOWN");
  char error[64];
  ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), HANDSET_OK);
}

TEST_F(HandsetTest, GetStringReportsTheSizeItNeeds) {
  // The accented letter takes two bytes, so the text has 1 + 2 + 3 = 6, and 7 with the closing
  // zero. The escape \xA9 ends before the l, which is not a hexadecimal digit.
  ASSERT_EQ(handset_set_string(1, "Software\\T", "S", "h\xC3\xA9llo"), HANDSET_OK);  // 6 bytes of UTF-8
  size_t needed = 99;
  EXPECT_EQ(handset_get_string(1, "Software\\T", "S", nullptr, 0, &needed), HANDSET_ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 7u);
  // One byte too small for the 7 needed. The call must refuse without writing a shortened text, so
  // the old content stays.
  char small[6] = "keep";
  EXPECT_EQ(handset_get_string(1, "Software\\T", "S", small, sizeof(small), &needed), HANDSET_ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 7u);
  EXPECT_STREQ(small, "keep");
  EXPECT_NE(std::string(handset_last_error_text()).find("needs 7 bytes"), std::string::npos);
  char exact[7];
  EXPECT_EQ(handset_get_string(1, "Software\\T", "S", exact, sizeof(exact), &needed), HANDSET_OK);
  EXPECT_STREQ(exact, "h\xC3\xA9llo");
  EXPECT_EQ(handset_get_string(1, "Software\\T", "Nope", exact, sizeof(exact), &needed), HANDSET_ERR_NOT_FOUND);
  // A missing value sets the size to 0, so the 7 left from the call before cannot be mistaken for
  // its length.
  EXPECT_EQ(needed, 0u);
}

}  // namespace
