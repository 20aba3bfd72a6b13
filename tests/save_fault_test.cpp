// Every step of a save failing in turn, with the errors a disk gives, on
// the handset of this process (the C API over its core, linked in, so that
// the test reaches the save's fault hook): the profile on disk is always
// the old one or the new one and loads, nothing acknowledged is lost once
// the fault clears, and the failure is said, counted and retried. Also the
// links a save must not follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "atomic_file.h"
#include "handset.h"
#include "registry.h"
#include "test_support.h"

namespace {

using handset::SaveStep;

constexpr uint32_t HKCU = 1;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SaveFaultTest : public testsupport::TempDirTest {
 protected:
  SaveFaultTest() : TempDirTest("handset-fault") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    m_reg = m_dir + "/phone.reg";
    char error[512] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
    ASSERT_EQ(handset_save(m_reg.c_str(), error, sizeof(error)), 0u) << error;
  }
  void TearDown() override {
    handset::FailSaveStep(SaveStep::Lock, 0);
    handset_autosave(nullptr, 0);
    handset_stop();
    TempDirTest::TearDown();
  }

  // The value on disk: the profile must load; nothing when it is not there.
  std::optional<uint32_t> OnDisk(const char* name = "Value") {
    std::string bytes = Slurp(m_reg), error;
    handset::Registry registry;
    EXPECT_TRUE(handset::Registry::Parse(bytes, m_reg, registry, error)) << error;
    DWORD value = 0;
    if (registry.GetDword(0x80000001, u"Software\\Fault", ceplat::FromUtf8(name), value) != handset::kRegOk)
      return std::nullopt;
    return value;
  }

  // Files in the profile's folder beside the profile and its lock.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(m_dir)) {
      std::string name = e.path().filename().string();
      if (name != "phone.reg" && name != ".phone.reg.lock") out.push_back(name);
    }
    return out;
  }

  std::string m_reg;
};

const struct {
  const char* name;
  SaveStep step;
} kSteps[] = {
    {"the lock", SaveStep::Lock},     {"the temporary file's open", SaveStep::Open},
    {"the write", SaveStep::Write},   {"the file's sync", SaveStep::SyncFile},
    {"the rename", SaveStep::Rename}, {"the folder's sync", SaveStep::SyncFolder},
};
const int kErrors[] = {ENOSPC, EIO, EACCES, EROFS};

TEST_F(SaveFaultTest, EveryStepFailingWithEveryErrorLeavesAProfileThatLoadsAndLosesNothing) {
  uint32_t value = 0;
  ASSERT_EQ(handset_set_dword(HKCU, "Software\\Fault", "Value", value), 0u);
  ASSERT_EQ(handset_save(m_reg.c_str(), nullptr, 0), 0u);
  for (const auto& step : kSteps) {
    for (int code : kErrors) {
      SCOPED_TRACE(std::string(step.name) + " failing with " + std::strerror(code));
      ++value;
      ASSERT_EQ(handset_set_dword(HKCU, "Software\\Fault", "Value", value), 0u);
      handset::FailSaveStep(step.step, code);
      char error[512] = "";
      EXPECT_NE(handset_save(m_reg.c_str(), error, sizeof(error)), 0u);
      EXPECT_NE(std::string(error).find(std::strerror(code)), std::string::npos) << error;
      EXPECT_NE(std::string(error).find(m_reg), std::string::npos) << error;
      // The old profile, or (once renamed, before the folder is synced)
      // the new one; never half of one, and no temporary file is left.
      std::optional<uint32_t> disk = OnDisk();
      EXPECT_TRUE(disk == value - 1 || (step.step == SaveStep::SyncFolder && disk == value)) << disk.value_or(0);
      EXPECT_TRUE(Leftovers().empty()) << Leftovers()[0];
      // The change is still owed, and the failure is there to be asked for.
      EXPECT_EQ(handset_unsaved_changes(), 1u);
      char reason[512] = "";
      uint64_t since = 0;
      EXPECT_EQ(handset_save_failures(reason, sizeof(reason), &since), 1u);
      EXPECT_STREQ(reason, error);
      EXPECT_GT(since, 0u);

      handset::FailSaveStep(step.step, 0);
      EXPECT_EQ(handset_save(m_reg.c_str(), error, sizeof(error)), 0u) << error;
      EXPECT_EQ(OnDisk(), value);
      EXPECT_EQ(handset_unsaved_changes(), 0u);
      EXPECT_EQ(handset_save_failures(nullptr, 0, nullptr), 0u);
    }
  }
}

// Standard error of this process, caught into a file while one lives.
class CaughtErrors {
 public:
  explicit CaughtErrors(const std::string& path) : m_path(path) {
    std::fflush(stderr);
    m_saved = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CaughtErrors() { Restore(); }
  std::string Text() const { return Slurp(m_path); }
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    m_saved = -1;
  }

 private:
  std::string m_path;
  int m_saved = -1;
};

// The saver tries a failing save again until it succeeds, without a new
// change to prompt it, and says the failure once and the recovery once.
TEST_F(SaveFaultTest, TheSaverRetriesAFailedSaveUntilItSucceedsAndSaysSoOnce) {
  CaughtErrors errors(m_dir + "-stderr");
  ASSERT_EQ(handset_autosave(m_reg.c_str(), 20), 0u);
  handset::FailSaveStep(SaveStep::SyncFile, ENOSPC);
  ASSERT_EQ(handset_set_dword(HKCU, "Software\\Fault", "Value", 41), 0u);
  {
    testsupport::StepLimit limit("the failing saves");
    while (handset_save_failures(nullptr, 0, nullptr) < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OnDisk(), std::nullopt);
  handset::FailSaveStep(SaveStep::SyncFile, 0);
  {
    // The bytes are in place once the rename is done; the saver counts the
    // save done once the folder is synced too.
    testsupport::StepLimit limit("the save once the disk has room");
    while (OnDisk() != std::optional<uint32_t>(41) || handset_save_failures(nullptr, 0, nullptr) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  handset_autosave(nullptr, 0);
  errors.Restore();
  std::string said = errors.Text();
  std::filesystem::remove(m_dir + "-stderr");
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = said.find(part); at != std::string::npos; at = said.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("the changes could not be saved: " + m_reg + ": cannot be saved: " + std::strerror(ENOSPC)), 1u)
      << said;
  EXPECT_EQ(count("the changes are saved to " + m_reg + " again, after "), 1u) << said;
}

// A steady stream of changes, each closer to the last than the quiet
// delay, is saved all the same once the first has waited the maximum.
TEST_F(SaveFaultTest, ASteadyStreamIsSavedWithinTheMaximumDelay) {
  ASSERT_EQ(handset_autosave_within(m_reg.c_str(), 200, 600), 0u);
  auto start = std::chrono::steady_clock::now();
  uint32_t n = 0;
  while (!OnDisk().has_value()) {
    ASSERT_EQ(handset_set_dword(HKCU, "Software\\Fault", "Value", ++n), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "never saved";
  }
  EXPECT_GE(n, 2u);
}

// A new profile or lock is never made through a link: not one that leads to
// no file, nor one another user owns in a sticky folder anyone may write.
TEST_F(SaveFaultTest, ASaveFollowsNoLinkIntoANewFileNorAnotherUsersInASharedFolder) {
  std::string elsewhere = m_dir + "/private";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  std::string dangling = m_dir + "/dangling.reg";
  ASSERT_EQ(::symlink((elsewhere + "/new.reg").c_str(), dangling.c_str()), 0);
  char error[512] = "";
  EXPECT_NE(handset_check_profile(dangling.c_str(), error, sizeof(error)), 0u);
  EXPECT_NE(handset_save(dangling.c_str(), error, sizeof(error)), 0u);
  EXPECT_NE(std::string(error).find("not made through a link"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // A link to a file that exists is followed, as before.
  std::string link = m_dir + "/link.reg";
  ASSERT_EQ(::symlink(m_reg.c_str(), link.c_str()), 0);
  EXPECT_EQ(handset_save(link.c_str(), error, sizeof(error)), 0u) << error;

  std::string shared = m_dir + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  std::string planted = shared + "/phone.reg";
  ASSERT_EQ(::symlink(m_reg.c_str(), planted.c_str()), 0);
  // Owned by this user: followed.
  EXPECT_EQ(handset_save(planted.c_str(), error, sizeof(error)), 0u) << error;
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's needs root to make";
  ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
  EXPECT_NE(handset_check_profile(planted.c_str(), error, sizeof(error)), 0u);
  EXPECT_NE(handset_save(planted.c_str(), error, sizeof(error)), 0u);
  EXPECT_NE(std::string(error).find("belongs to another user"), std::string::npos) << error;
}

// A lock wait that is no number is an error naming the variable.
TEST_F(SaveFaultTest, ALockWaitThatIsNoNumberIsRefusedNamingIt) {
  for (const char* bad : {"abc", "-5", "10ms", "99999999999"}) {
    SCOPED_TRACE(bad);
    ::setenv("HANDSET_LOCK_WAIT_MS", bad, 1);
    char error[512] = "";
    EXPECT_NE(handset_check_profile(m_reg.c_str(), error, sizeof(error)), 0u);
    EXPECT_NE(handset_save(m_reg.c_str(), error, sizeof(error)), 0u);
    EXPECT_NE(std::string(error).find(std::string("HANDSET_LOCK_WAIT_MS is '") + bad + "'"), std::string::npos)
        << error;
  }
  ::setenv("HANDSET_LOCK_WAIT_MS", "250", 1);
  char error[512] = "";
  EXPECT_EQ(handset_check_profile(m_reg.c_str(), error, sizeof(error)), 0u) << error;
  ::unsetenv("HANDSET_LOCK_WAIT_MS");
}

}  // namespace
