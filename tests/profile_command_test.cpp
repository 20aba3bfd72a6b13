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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ceplatform_ext.h"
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
    // The emulator, when there is one, is found on the PATH.
    EXPECT_EQ(posix_spawnp(&run.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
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

std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SetDword(const std::string& reg, const std::string& name, const std::string& value) {
  return {"--registry", reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Demo", name, value};
}

std::string Dword(unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "dword:%08x", value);
  return buf;
}

TEST_F(ProfileCommandTest, TwentyConcurrentWritersKeepAllTwentyValues) {
  // Once into a profile that does not exist yet, once into one that does.
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing profile" : "new profile");
    std::string reg = m_dir + (exists ? "/existing.reg" : "/new.reg");
    if (exists) Write(reg, "Windows Registry Editor Version 5.00\n\n; kept\n[HKEY_CURRENT_USER\\Software\\Demo]\n");
    std::vector<Child> writers;
    for (int i = 0; i < 20; ++i) writers.push_back(Start(SetDword(reg, "Counter" + std::to_string(i), std::to_string(i + 100))));
    for (Child& w : writers) {
      w.Wait();
      EXPECT_EQ(w.status, 0) << w.err;
      EXPECT_TRUE(Has(w.out, "*pResult = 1")) << w.out;
    }
    std::string text = Slurp(reg);
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(Has(text, "\"Counter" + std::to_string(i) + "\"=" + Dword(i + 100))) << i << "\n" << text;
    if (exists) {
      EXPECT_TRUE(Has(text, "; kept\n")) << text;
    }
  }
  EXPECT_EQ(DotFiles(m_dir), (std::vector<std::string>{".existing.reg.lock", ".new.reg.lock"}))
      << "no temporary file is left behind";
}

TEST_F(ProfileCommandTest, AWatchSessionAndACommandBesideItKeepEachOthersChanges) {
  std::string reg = m_dir + "/w.reg";
  Child watch = Start({"--registry", reg, "watch"});
  watch.Send("out\n");
  ASSERT_TRUE(watch.OutputShows("*pSlideOut = 1"));
  Child writer = Handset(SetDword(reg, "Beside", "7"));
  ASSERT_EQ(writer.status, 0) << writer.err;
  watch.Wait();
  ASSERT_EQ(watch.status, 0) << watch.err;
  EXPECT_TRUE(Has(watch.out, "handset: saved 1 changed value to " + reg)) << watch.out;
  std::string text = Slurp(reg);
  EXPECT_TRUE(Has(text, "\"IsSlideOut\"=dword:00000001")) << text;
  EXPECT_TRUE(Has(text, "\"Beside\"=dword:00000007")) << text;
}

TEST_F(ProfileCommandTest, ASignalEndsWatchWithEndEventTheWaitersReturnAndTheSave) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::string reg = m_dir + "/signal" + std::to_string(signo) + ".reg";
    Child watch = Start({"--registry", reg, "watch"});
    watch.Send("out\n");
    ASSERT_TRUE(watch.OutputShows("*pSlideOut = 1"));
    ASSERT_EQ(::kill(watch.pid, signo), 0);
    int rc = 0;
    ASSERT_EQ(::waitpid(watch.pid, &rc, 0), watch.pid);
    watch.CloseInput();
    ASSERT_TRUE(WIFEXITED(rc)) << "killed by signal " << WTERMSIG(rc);
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    std::string out = Slurp(watch.outPath);
    size_t end = out.find("IQuillonLink::EndEvent()");
    size_t waiter = out.find("[monitor] IQuillonLink::WaitEvent_QWERTY()", end);
    size_t saved = out.find("handset: saved 1 changed value to " + reg, waiter);
    EXPECT_NE(end, std::string::npos) << out;
    EXPECT_NE(waiter, std::string::npos) << "the waiter returns after EndEvent\n" << out;
    EXPECT_NE(saved, std::string::npos) << out;
    EXPECT_TRUE(Has(out, signo == SIGINT ? "SIGINT received" : "SIGTERM received")) << out;
    EXPECT_TRUE(Has(Slurp(reg), "\"IsSlideOut\"=dword:00000001"));
  }
}

TEST_F(ProfileCommandTest, ASaveKeepsCommentsOrderEncodingAndLineEnds) {
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n; the user's own note\r\n"
      "[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Zeta\"=dword:00000001\n\"Alpha\"=\"\xC3\xA9t\xC3\xA9\"\r\n\r\n"
      "; after the key\r\n";
  const std::string after =
      "Windows Registry Editor Version 5.00\r\n\r\n; the user's own note\r\n"
      "[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Zeta\"=dword:00000009\n\"Alpha\"=\"\xC3\xA9t\xC3\xA9\"\r\n"
      "\"New\"=dword:00000002\r\n\r\n; after the key\r\n";
  auto utf16 = [](const std::string& text) {
    std::u16string wide = ceplat::FromUtf8(text);
    std::string bytes = "\xFF\xFE";
    for (char16_t u : wide) {
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
  };
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "UTF-16LE" : "UTF-8");
    std::string reg = m_dir + (wide ? "/wide.reg" : "/narrow.reg");
    Write(reg, wide ? utf16(utf8) : utf8);
    ASSERT_EQ(Handset(SetDword(reg, "zeta", "9")).status, 0);
    ASSERT_EQ(Handset(SetDword(reg, "New", "2")).status, 0);
    EXPECT_EQ(Slurp(reg), wide ? utf16(after) : after);
  }
}

TEST_F(ProfileCommandTest, ASaveKeepsTheModeAndFollowsASymbolicLink) {
  std::string reg = m_dir + "/private.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  ASSERT_EQ(::chmod(reg.c_str(), 0600), 0);
  ASSERT_EQ(Handset(SetDword(reg, "B", "2")).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(reg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::filesystem::create_directory(m_dir + "/real");
  std::string target = m_dir + "/real/target.reg";
  std::string link = m_dir + "/link.reg";
  ASSERT_EQ(Handset(SetDword(target, "A", "1")).status, 0);
  ASSERT_EQ(::symlink("real/target.reg", link.c_str()), 0);
  ASSERT_EQ(Handset(SetDword(link, "ThroughLink", "5")).status, 0);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(Has(Slurp(target), "\"ThroughLink\"=dword:00000005")) << Slurp(target);
  EXPECT_TRUE(Has(Slurp(target), "\"A\"=dword:00000001"));
}

TEST_F(ProfileCommandTest, AProfileThatCannotBeSavedIsRefusedBeforeAnyCall) {
  std::string readOnly = m_dir + "/readonly.reg";
  ASSERT_EQ(Handset(SetDword(readOnly, "A", "1")).status, 0);
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  std::string before = Slurp(readOnly);
  const struct {
    std::string path, error;
  } rows[] = {
      {readOnly, readOnly + ": the profile is read-only"},
      {m_dir + "/missing/phone.reg", m_dir + "/missing/phone.reg: the folder " + m_dir + "/missing does not exist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Child r = Handset(SetDword(row.path, "B", "2"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, row.error)) << r.err;
    EXPECT_TRUE(r.out.empty()) << "a call was made: " << r.out;
  }
  EXPECT_EQ(Slurp(readOnly), before);
  struct stat st;
  ASSERT_EQ(::stat(readOnly.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(DotFiles(m_dir), std::vector<std::string>{".readonly.reg.lock"});
}

TEST_F(ProfileCommandTest, AStaleTemporaryFileIsRemovedByTheNextSave) {
  std::string reg = m_dir + "/phone.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  // What a save killed before its rename leaves behind.
  Write(m_dir + "/.phone.reg.tmp-4242-0", "half a profile");
  Write(m_dir + "/.other.reg.tmp-4242-0", "another profile's");
  ASSERT_EQ(Handset(SetDword(reg, "B", "2")).status, 0);
  EXPECT_EQ(DotFiles(m_dir), (std::vector<std::string>{".other.reg.tmp-4242-0", ".phone.reg.lock"}));
  EXPECT_TRUE(Has(Slurp(reg), "\"B\"=dword:00000002"));
}

TEST_F(ProfileCommandTest, AProfileSpoiledDuringASessionIsNotOverwritten) {
  std::string reg = m_dir + "/w.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  Child watch = Start({"--registry", reg, "watch"});
  watch.Send("out\n");
  ASSERT_TRUE(watch.OutputShows("*pSlideOut = 1"));
  const std::string spoiled = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"\xFF\"=dword:1\n";
  Write(reg, spoiled);
  watch.Wait();
  EXPECT_EQ(watch.status, 1);
  EXPECT_TRUE(Has(watch.err, reg + ":3: invalid UTF-8 at byte offset")) << watch.err;
  EXPECT_EQ(Slurp(reg), spoiled);
  EXPECT_EQ(DotFiles(m_dir), std::vector<std::string>{".w.reg.lock"});
}

}  // namespace
