// The handset command and its profile, run as separate processes the way
// users and scripts run it: text it cannot keep is refused up front, and
// saves keep everything else in the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ceplatform_ext.h"
#include "child_process.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Has;
using testsupport::Outcome;
using testsupport::RunChild;
using testsupport::Slurp;
using testsupport::Stream;

// Runs the handset command as child processes on profiles in a temporary directory, then checks
// exit status, output and the bytes left on disk. Tests prepare a profile with Write or with a
// first Handset run, act on it through further runs or a watch session, and read it back with
// Slurp. Session tests wait for the child's output before they touch the profile, so that the
// session already holds a change of its own by then. DotFiles shows what the saves leave beside
// the profile: lock files stay, temporary files do not.
void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The servers' class keys as the OS design ships them, appended as they stand
// to a profile written here, since the command makes its objects through them.
std::string ClassKeys() { return Slurp(std::string(QH_SOURCE_DIR) + "/quillon_hivegate.reg"); }

class ProfileCommandTest : public testsupport::TempDirTest {
 protected:
  ProfileCommandTest() : TempDirTest("handset-profile") {}

  // A run of the command whose standard input stays open for the test to
  // write to, such as a watch session.
  static ChildProcess Start(const std::vector<std::string>& args) {
    // The caller has to end the session, by CloseInput or by a signal, before it calls Wait.
    return ChildProcess(testsupport::HandsetArgv(args), ChildOptions().InputOpen());
  }

  // Returns once the command has exited, so a second call starts from the file the first one left.
  static Outcome Handset(const std::vector<std::string>& args, const std::string& input = "") {
    return RunChild(testsupport::HandsetArgv(args), ChildOptions().Input(input));
  }
};

TEST_F(ProfileCommandTest, AProfileThatIsNotUnicodeIsRefusedAndLeftAlone) {
  std::string reg = m_dir + "/latin1.reg";
  // The literal is split after \xDF because the following e is a hexadecimal digit and would be
  // taken into the escape.
  const std::string bytes =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Gr\xFC\xDF"
      "e\"=\"M\xFCller\"\r\n";
  Write(reg, bytes);
  Outcome r = Handset({"--registry", reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Demo", "Other", "1"});
  EXPECT_EQ(r.status, 1);
  // The offset counts from the start of the file: 36 bytes of header, 4 of line ends, 33 of key
  // line, 2 of line end and the 3 bytes "Gr with its quote make 78, where \xFC stands.
  EXPECT_TRUE(Has(r.err, reg + ":4: invalid UTF-8 at byte offset 78")) << r.err;
  EXPECT_TRUE(r.out.empty()) << "no call is made: " << r.out;
  EXPECT_EQ(Slurp(reg), bytes);
}

TEST_F(ProfileCommandTest, AnArgumentThatIsNotUtf8IsAUsageError) {
  std::string reg = m_dir + "/phone.reg";
  // The rows put the bad bytes in a value's text, in a key path and in the profile's own path.
  // \xED\xA0\x80 has the shape of UTF-8 but encodes the surrogate U+D800, which UTF-8 does not
  // allow.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "Software\\Demo", "Name", "M\xFCller"},
           {"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "Software\\\xED\xA0\x80", "Name", "x"},
           {"--registry", m_dir + "/\xFF.reg", "quillonlink", "GetSensor", "1"}}) {
    Outcome r = Handset(args);
    // Status 2 marks a wrong command line, while a profile that cannot be read or saved gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "is not valid UTF-8")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // The arguments are refused before a profile is created.
  EXPECT_FALSE(std::filesystem::exists(reg));
}

std::vector<std::string> DotFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, and the tests compare the whole vector.
  std::sort(names.begin(), names.end());
  return names;
}

// The value is passed as the user types it, here in decimal; Dword gives the form it then has in
// the file, so "100" is looked for as dword:00000064.
std::vector<std::string> SetDword(const std::string& reg, const std::string& name, const std::string& value) {
  return {"--registry", reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Demo", name, value};
}

std::string Dword(unsigned value) {
  // Six characters of prefix, eight digits and the terminator take 15 of the 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "dword:%08x", value);
  return buf;
}

TEST_F(ProfileCommandTest, TwentyConcurrentWritersKeepAllTwentyValues) {
  // Once into a profile that does not exist yet, once into one that does.
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "existing profile" : "new profile");
    std::string reg = m_dir + (exists ? "/existing.reg" : "/new.reg");
    if (exists)
      Write(reg,
            "Windows Registry Editor Version 5.00\n\n; kept\n[HKEY_CURRENT_USER\\Software\\Demo]\n\n" + ClassKeys());
    // All twenty are started before the first Wait, so that their loads and saves can overlap.
    // Waiting inside the loop above would run them one after another and test nothing about the
    // lock.
    std::vector<ChildProcess> writers;
    for (int i = 0; i < 20; ++i) {
      std::string name = "Counter" + std::to_string(i);
      writers.emplace_back(testsupport::HandsetArgv(SetDword(reg, name, std::to_string(i + 100))));
    }
    for (ChildProcess& writer : writers) {
      Outcome w = writer.Wait();
      EXPECT_EQ(w.status, 0) << w.err;
      EXPECT_TRUE(Has(w.out, "*pResult = 1")) << w.out;
    }
    std::string text = Slurp(reg);
    // The closing quote in the search text keeps Counter1 from being found in the line of
    // Counter10. Counter1 holds 101, so its line ends in dword:00000065.
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(Has(text, "\"Counter" + std::to_string(i) + "\"=" + Dword(i + 100))) << i << "\n" << text;
    if (exists) {
      EXPECT_TRUE(Has(text, "; kept\n")) << text;
    }
  }
  // Both rounds share the directory, so this one check covers both. The lock files remain after
  // the saves, and a leftover temporary file would show up as an extra name.
  EXPECT_EQ(DotFiles(m_dir), (std::vector<std::string>{".existing.reg.lock", ".new.reg.lock"}))
      << "no temporary file is left behind";
}

TEST_F(ProfileCommandTest, AWatchSessionAndACommandBesideItKeepEachOthersChanges) {
  std::string reg = m_dir + "/w.reg";
  ChildProcess watch = Start({"--registry", reg, "watch"});
  watch.Write("out\n");
  // Without this wait the other command could finish before the session had loaded the profile,
  // and there would be no two sets of changes to merge.
  ASSERT_TRUE(watch.WaitFor(Stream::Out, "*pSlideOut = 1")) << watch.Out();
  Outcome writer = Handset(SetDword(reg, "Beside", "7"));
  ASSERT_EQ(writer.status, 0) << writer.err;
  watch.CloseInput();
  Outcome watched = watch.Wait();
  ASSERT_EQ(watched.status, 0) << watched.err;
  // The count is 1 because the session counts its own change only; Beside came from the other
  // process.
  EXPECT_TRUE(Has(watched.out, "handset: saved 1 changed value to " + reg)) << watched.out;
  std::string text = Slurp(reg);
  EXPECT_TRUE(Has(text, "\"IsSlideOut\"=dword:00000001")) << text;
  EXPECT_TRUE(Has(text, "\"Beside\"=dword:00000007")) << text;
}

TEST_F(ProfileCommandTest, ASignalEndsWatchWithEndEventTheWaitersReturnAndTheSave) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    // A profile for each signal, so the second round cannot pass on the value the first one saved.
    std::string reg = m_dir + "/signal" + std::to_string(signo) + ".reg";
    ChildProcess watch = Start({"--registry", reg, "watch"});
    watch.Write("out\n");
    ASSERT_TRUE(watch.WaitFor(Stream::Out, "*pSlideOut = 1")) << watch.Out();
    // The input stays open: the signal, not its end, ends the session.
    ASSERT_TRUE(watch.Signal(signo));
    Outcome ended = watch.Wait();
    // A zero here means the process handled the signal and exited by itself; the default action
    // would have killed it before the save.
    ASSERT_EQ(ended.signal, 0) << "killed by signal " << ended.signal;
    EXPECT_EQ(ended.status, 0);
    const std::string& out = ended.out;
    // Each search starts where the one before it matched, so the order is checked as well as the
    // presence. If one is not found, its npos makes the later searches fail too.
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
  // Zeta's line ends in a bare LF among CRLF lines, which shows whether a save evens out line
  // ends.
  const std::string utf8 =
      "Windows Registry Editor Version 5.00\r\n\r\n; the user's own note\r\n"
      "[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Zeta\"=dword:00000001\n\"Alpha\"=\"\xC3\xA9t\xC3\xA9\"\r\n\r\n"
      "; after the key\r\n";
  // Zeta keeps its spelling although the command names it zeta, and New goes after the key's last
  // value, before the blank line.
  const std::string after =
      "Windows Registry Editor Version 5.00\r\n\r\n; the user's own note\r\n"
      "[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Zeta\"=dword:00000009\n\"Alpha\"=\"\xC3\xA9t\xC3\xA9\"\r\n"
      "\"New\"=dword:00000002\r\n\r\n; after the key\r\n";
  // Gives the bytes of a UTF-16LE file: the mark FF FE, then each unit with its low byte first, so
  // \xC3\xA9 (U+00E9) becomes E9 00.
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
    Write(reg, wide ? utf16(utf8 + ClassKeys()) : utf8 + ClassKeys());
    ASSERT_EQ(Handset(SetDword(reg, "zeta", "9")).status, 0);
    // A second process, so it also has to read back what the first save wrote in this encoding.
    ASSERT_EQ(Handset(SetDword(reg, "New", "2")).status, 0);
    EXPECT_EQ(Slurp(reg), wide ? utf16(after + ClassKeys()) : after + ClassKeys());
  }
}

TEST_F(ProfileCommandTest, ASaveKeepsTheModeAndFollowsASymbolicLink) {
  std::string reg = m_dir + "/private.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  ASSERT_EQ(::chmod(reg.c_str(), 0600), 0);
  ASSERT_EQ(Handset(SetDword(reg, "B", "2")).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(reg.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::filesystem::create_directory(m_dir + "/real");
  std::string target = m_dir + "/real/target.reg";
  std::string link = m_dir + "/link.reg";
  ASSERT_EQ(Handset(SetDword(target, "A", "1")).status, 0);
  // The target is relative to the link's own directory, so it resolves wherever the command is run
  // from.
  ASSERT_EQ(::symlink("real/target.reg", link.c_str()), 0);
  ASSERT_EQ(Handset(SetDword(link, "ThroughLink", "5")).status, 0);
  // lstat looks at the link itself; stat would report the target and miss a link that had been
  // replaced.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(Has(Slurp(target), "\"ThroughLink\"=dword:00000005")) << Slurp(target);
  EXPECT_TRUE(Has(Slurp(target), "\"A\"=dword:00000001"));
}

TEST_F(ProfileCommandTest, TheLockAndTheNewProfileTakeTheirModesAndALockHeldTooLongFailsTheSave) {
  std::string reg = m_dir + "/phone.reg", lock = m_dir + "/.phone.reg.lock";
  mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  struct stat st;
  ASSERT_EQ(::stat(reg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "a new profile as the umask leaves it";
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the lock file is this user's alone";

  // Another process holds the lock: the save waits its stated time (none
  // at all for 0), then fails in words and leaves the profile as it was.
  std::string before = Slurp(reg);
  int held = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (const char* wait : {"200", "0"}) {
    SCOPED_TRACE(wait);
    Outcome waited = RunChild(testsupport::HandsetArgv(SetDword(reg, "B", "2")),
                              ChildOptions().Env({std::string("HANDSET_LOCK_WAIT_MS=") + wait}));
    EXPECT_EQ(waited.status, 1) << waited.err;
    EXPECT_TRUE(Has(waited.err, "another process has held its lock (" + lock + ") for " + wait + " ms")) << waited.err;
    EXPECT_EQ(Slurp(reg), before);
  }
  ::close(held);

  // A symbolic link in the lock file's place is not followed.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  std::string elsewhere = m_dir + "/elsewhere";
  ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
  Outcome linked = Handset(SetDword(reg, "C", "3"));
  EXPECT_EQ(linked.status, 1) << linked.err;
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the link decided where a file was made";
  EXPECT_EQ(Slurp(reg), before);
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
    Outcome r = Handset(SetDword(row.path, "B", "2"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, row.error)) << r.err;
    // Empty output shows that the refusal comes before the call, so the user never sees a result
    // that could not be kept.
    EXPECT_TRUE(r.out.empty()) << "a call was made: " << r.out;
  }
  EXPECT_EQ(Slurp(readOnly), before);
  struct stat st;
  ASSERT_EQ(::stat(readOnly.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // The one lock file is from the first, successful save; the refused run left no temporary file.
  EXPECT_EQ(DotFiles(m_dir), std::vector<std::string>{".readonly.reg.lock"});
}

TEST_F(ProfileCommandTest, AStaleTemporaryFileIsRemovedByTheNextSave) {
  std::string reg = m_dir + "/phone.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  // What a save killed before its rename leaves behind.
  Write(m_dir + "/.phone.reg.tmp-4242-0", "half a profile");
  // The cleanup has to go by the profile's own name, since another profile in the same folder may
  // have a save under way.
  Write(m_dir + "/.other.reg.tmp-4242-0", "another profile's");
  ASSERT_EQ(Handset(SetDword(reg, "B", "2")).status, 0);
  EXPECT_EQ(DotFiles(m_dir), (std::vector<std::string>{".other.reg.tmp-4242-0", ".phone.reg.lock"}));
  EXPECT_TRUE(Has(Slurp(reg), "\"B\"=dword:00000002"));
}

TEST_F(ProfileCommandTest, AProfileSpoiledDuringASessionIsNotOverwritten) {
  std::string reg = m_dir + "/w.reg";
  ASSERT_EQ(Handset(SetDword(reg, "A", "1")).status, 0);
  ChildProcess watch = Start({"--registry", reg, "watch"});
  watch.Write("out\n");
  ASSERT_TRUE(watch.WaitFor(Stream::Out, "*pSlideOut = 1")) << watch.Out();
  const std::string spoiled = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"\xFF\"=dword:1\n";
  Write(reg, spoiled);
  watch.CloseInput();
  Outcome watched = watch.Wait();
  EXPECT_EQ(watched.status, 1);
  EXPECT_TRUE(Has(watched.err, reg + ":3: invalid UTF-8 at byte offset")) << watched.err;
  // The session's change is given up rather than written over a file whose contents could not be
  // read.
  EXPECT_EQ(Slurp(reg), spoiled);
  EXPECT_EQ(DotFiles(m_dir), std::vector<std::string>{".w.reg.lock"});
}

}  // namespace
