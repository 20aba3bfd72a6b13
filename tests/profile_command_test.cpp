// The handset command and its profile, run as separate processes the way
// users and scripts run it: text it cannot keep is refused up front, and
// saves keep everything else in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One run of the command: started with Start, ended with Wait. Its input is
// a pipe the test writes to; its output and errors go to files of their own.
struct Child {
  pid_t pid = -1;
  int input = -1;  // the write end of the command's standard input
  std::string outPath, errPath;
  int status = -1;
  std::string out, err;

  void Send(const std::string& text) const {
    ASSERT_EQ(::write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void CloseInput() {
    if (input >= 0) ::close(input);
    input = -1;
  }
  void Wait() {
    CloseInput();
    int rc = 0;
    ASSERT_EQ(::waitpid(pid, &rc, 0), pid);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    out = Slurp(outPath);
    err = Slurp(errPath);
  }
  // Waits until the output holds `part`, for at most a generous while.
  bool OutputShows(const std::string& part) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Has(Slurp(outPath), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

class ProfileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::MakeTempDir("handset-profile");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(m_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_dir, ec);
  }

  Child Start(const std::vector<std::string>& args) {
    Child run;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    static int counter = 0;
    std::string base = m_dir + "/run" + std::to_string(++counter);
    run.outPath = base + ".out";
    run.errPath = base + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv0;
#ifdef HANDSET_EMULATOR
    std::istringstream emulator(HANDSET_EMULATOR);
    for (std::string word; emulator >> word;) argv0.push_back(word);
#endif
    argv0.push_back(HANDSET_COMMAND);
    argv0.insert(argv0.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv0) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    run.input = fds[1];
    return run;
  }

  Child Handset(const std::vector<std::string>& args, const std::string& input = "") {
    Child run = Start(args);
    if (!input.empty()) run.Send(input);
    run.Wait();
    return run;
  }

  std::string m_dir;
};

TEST_F(ProfileCommandTest, AProfileThatIsNotUnicodeIsRefusedAndLeftAlone) {
  std::string reg = m_dir + "/latin1.reg";
  const std::string bytes =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Gr\xFC\xDF" "e\"=\"M\xFCller\"\r\n";
  Write(reg, bytes);
  Child r = Handset({"--registry", reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Demo", "Other", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, reg + ":4: invalid UTF-8 at byte offset 78")) << r.err;
  EXPECT_TRUE(r.out.empty()) << "no call is made: " << r.out;
  EXPECT_EQ(Slurp(reg), bytes);
}

TEST_F(ProfileCommandTest, AnArgumentThatIsNotUtf8IsAUsageError) {
  std::string reg = m_dir + "/phone.reg";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "Software\\Demo", "Name", "M\xFCller"},
           {"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "Software\\\xED\xA0\x80", "Name", "x"},
           {"--registry", m_dir + "/\xFF.reg", "quillonlink", "GetSensor", "1"}}) {
    Child r = Handset(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "is not valid UTF-8")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(reg));
}

}  // namespace
