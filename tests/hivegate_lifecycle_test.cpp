// Hivegate's initialisation count, its critical section and the registry gate,
// through the exports.
#include "hivegate_support.h"

using namespace testsupport;

namespace {

class LifecycleTest : public HivegateTest {
 protected:
  void SetUp() override {
    HivegateTest::SetUp();
    m_registry = AddDevice("\\ZVR0:");
    m_registry->AcceptAll();
  }

  // Calls all four registry methods; true when every one returned E_FAIL and
  // left its outputs alone.
  bool GateClosed() {
    DWORD dwValue = kPoison, dwResult = kPoison;
    WCHAR szValue[HG_TEXT_CCH] = u"poison";
    // The && chain stops at the first method that does not return E_FAIL, so the later methods are
    // not called then; the output checks below run either way.
    bool closed = m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult) == E_FAIL &&
                  m_gate->RegistrySetDword(2, u"k", u"v", 1, &dwResult) == E_FAIL &&
                  m_gate->RegistryGetString(2, u"k", u"v", szValue, &dwResult) == E_FAIL &&
                  m_gate->RegistrySetString(2, u"k", u"v", u"t", &dwResult) == E_FAIL;
    EXPECT_EQ(dwValue, kPoison);
    EXPECT_EQ(dwResult, kPoison);
    EXPECT_EQ(Utf8(szValue), "poison");
    return closed;
  }

  bool GateOpen() {
    // dwResult starts poisoned, so S_OK alone does not pass: the call must also have written 1.
    DWORD dwValue = kPoison, dwResult = kPoison;
    return m_gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult) == S_OK && dwResult == 1;
  }

  size_t OpenSections() const { return ceplat::GetVerifierCounts().openCriticalSections; }

  std::shared_ptr<FakeDevice> m_registry;
};

TEST_F(LifecycleTest, BeforeInitializeTheRegistryMethodsFailAndTouchNothing) {
  EXPECT_TRUE(GateClosed());
  EXPECT_TRUE(Rendered().empty()) << "no device opened, nothing traced";
}

TEST_F(LifecycleTest, CountsUpAndDownInitialisingTheSectionOnceAndDeletingItAtZero) {
  // The tests compare against this starting number instead of assuming that no other section is
  // open.
  size_t sections = OpenSections();
  EXPECT_EQ(Init(), 1);
  EXPECT_EQ(OpenSections(), sections + 1);
  EXPECT_EQ(Init(), 2);
  EXPECT_EQ(OpenSections(), sections + 1) << "the section is initialised once";
  EXPECT_TRUE(GateOpen());
  EXPECT_EQ(Uninit(), 1);
  EXPECT_TRUE(GateOpen());
  EXPECT_EQ(Uninit(), 0);
  EXPECT_EQ(OpenSections(), sections) << "the section is deleted at 0";
  EXPECT_TRUE(GateClosed());
}

// The count moves 0, 1, 2, 1, 0; the two calls given a null pointer show up only in what the next
// Init and Uninit report.
TEST_F(LifecycleTest, ANullCountStillCounts) {
  EXPECT_EQ(m_gate->Initialize(nullptr), S_OK);
  EXPECT_EQ(Init(), 2);
  EXPECT_EQ(m_gate->Uninitialize(nullptr), S_OK);
  EXPECT_EQ(Uninit(), 0);
}

TEST_F(LifecycleTest, OverReleasedCountKeepsTheGateClosedUntilItIsBackAboveZero) {
  size_t sections = OpenSections();
  EXPECT_EQ(Uninit(), -1);
  EXPECT_EQ(OpenSections(), sections);
  EXPECT_TRUE(GateClosed()) << "an over-released module never touches the section";
  // The count goes from -1 to 0 here. This call found -1, so no section is created and the gate
  // stays closed until the next call finds 0.
  EXPECT_EQ(Init(), 0);
  EXPECT_EQ(OpenSections(), sections) << "only an Initialize that finds 0 initialises";
  EXPECT_TRUE(GateClosed());
  EXPECT_EQ(Init(), 1);
  EXPECT_EQ(OpenSections(), sections + 1);
  EXPECT_TRUE(GateOpen());
}

TEST_F(LifecycleTest, TheVersionMethodsWorkWithTheCountAtZero) {
  m_registry->OnRequest([](const FakeDevice::Request& r) {
    PutWord(r.out, 0, 77);
    return TRUE;
  });
  DWORD dwValue = kPoison;
  EXPECT_EQ(m_gate->QueryDriverDword(&dwValue), S_OK);
  EXPECT_EQ(dwValue, 77u);
}

TEST_F(LifecycleTest, TheSectionIsNeitherEnteredNorLeftWhileNotInitialised) {
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  // The result is dropped, since the misuse counter is what matters. The three calls run at counts
  // 0, -1 and 0 again, the states in which no section exists.
  GateClosed();
  Uninit();
  GateClosed();
  Init();
  GateClosed();
  EXPECT_EQ(ceplat::GetVerifierCounts().criticalSectionMisuses, before.criticalSectionMisuses);
}

}  // namespace
