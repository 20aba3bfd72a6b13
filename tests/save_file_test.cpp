// A save as the file system sees it, through the C API: the calls it makes
// on the profile's folder are watched by this program's own fsync, rename
// and write, which the libraries it loads call in place of the C library's
// (the program exports its symbols) and which pass each call on. The
// temporary file is synced before it takes the profile's place and the
// folder after; the bytes are written while only this user may read them;
// a burst of changes is saved once, a whole delay after its last change.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "handset.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// One call of the save's on a file, as the watch saw it.
struct FileCall {
  enum class Kind { Fsync, Rename, Write } kind;
  std::string path;   // the file the descriptor is open on, or rename's source
  std::string to;     // rename's target
  unsigned mode = 0;  // a write's file's permission bits at the time
  Clock::time_point at;
};

// What the watch records, while it is on.
struct Watch {
  std::mutex mutex;
  bool on = false;
  std::vector<FileCall> calls;
};

Watch& TheWatch() {
  static Watch& watch = *new Watch;
  return watch;
}

std::string PathOf(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof(path) - 1);
  return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

bool Watching() {
  Watch& watch = TheWatch();
  std::lock_guard lock(watch.mutex);
  return watch.on;
}

void Record(FileCall call) {
  Watch& watch = TheWatch();
  std::lock_guard lock(watch.mutex);
  if (watch.on) watch.calls.push_back(std::move(call));
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

std::string Canonical(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(path, ignored).string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static auto next = Next<int (*)(int)>("fsync");
  if (Watching()) Record({FileCall::Kind::Fsync, PathOf(fd), "", 0, Clock::now()});
  return next(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  // The paths as they are before the rename moves the name.
  if (Watching()) Record({FileCall::Kind::Rename, Canonical(from), Canonical(to), 0, Clock::now()});
  return next(from, to);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t size) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (Watching()) {
    std::string path = PathOf(fd);
    struct stat st;
    if (path.find(".tmp-") != std::string::npos && ::fstat(fd, &st) == 0)
      Record({FileCall::Kind::Write, path, "", static_cast<unsigned>(st.st_mode & 07777), Clock::now()});
  }
  return next(fd, buffer, size);
}

namespace {

void Quiet(void*, const WCHAR*, size_t) {}

// A handset on a profile of its own in a fresh folder, and the watch.
class SaveFileTest : public testsupport::TempDirTest {
 protected:
  SaveFileTest() : TempDirTest("save-file") {}
  void SetUp() override {
    ceplat::SetDebugSink(Quiet, nullptr);
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    m_path = m_dir + "/profile.reg";
    std::ofstream(m_path, std::ios::binary) << handset_default_profile();
    ASSERT_EQ(::chmod(m_path.c_str(), 0644), 0);
    char error[512] = "";
    ASSERT_EQ(handset_start(m_path.c_str(), error, sizeof(error)), HANDSET_OK) << error;
  }
  void TearDown() override {
    Watch(false);
    handset_autosave(nullptr, 0);
    handset_stop();
    TempDirTest::TearDown();
    ceplat::SetDebugSink(nullptr, nullptr);
  }

  static void Watch(bool on) {
    ::Watch& watch = TheWatch();
    std::lock_guard lock(watch.mutex);
    watch.on = on;
    if (on) watch.calls.clear();
  }
  static std::vector<FileCall> Calls() {
    ::Watch& watch = TheWatch();
    std::lock_guard lock(watch.mutex);
    return watch.calls;
  }
  // The renames that put a file in the profile's place.
  std::vector<FileCall> Saves() const {
    std::vector<FileCall> saves;
    for (const FileCall& call : Calls())
      if (call.kind == FileCall::Kind::Rename && call.to == Canonical(m_path)) saves.push_back(call);
    return saves;
  }
  void Save() {
    char error[512] = "";
    ASSERT_EQ(handset_save(m_path.c_str(), error, sizeof(error)), HANDSET_OK) << error;
  }

  std::string m_path;
};

// The temporary file is on disk before its name replaces the profile's, and
// the folder, which holds the name, after: a crash at any moment leaves the
// old profile or the whole new one.
TEST_F(SaveFileTest, TheFileIsSyncedBeforeItsRenameAndTheFolderAfter) {
  ASSERT_EQ(handset_set_dword(1, "Software\\Saved", "V", 1), HANDSET_OK);
  Watch(true);
  Save();
  Watch(false);
  std::vector<FileCall> calls = Calls();
  std::vector<std::string> seen;
  size_t rename = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const FileCall& c = calls[i];
    seen.push_back((c.kind == FileCall::Kind::Fsync    ? "fsync "
                    : c.kind == FileCall::Kind::Rename ? "rename "
                                                       : "write ") +
                   c.path + (c.to.empty() ? "" : " -> " + c.to));
    if (c.kind == FileCall::Kind::Rename && c.to == Canonical(m_path)) rename = i;
  }
  auto listed = [&] {
    std::string text;
    for (const std::string& line : seen) text += "\n  " + line;
    return text;
  };
  ASSERT_LT(rename, calls.size()) << "no rename onto the profile:" << listed();
  bool fileSynced = false, folderSynced = false;
  for (size_t i = 0; i < rename; ++i)
    fileSynced = fileSynced || (calls[i].kind == FileCall::Kind::Fsync && calls[i].path == calls[rename].path);
  for (size_t i = rename + 1; i < calls.size(); ++i)
    folderSynced = folderSynced || (calls[i].kind == FileCall::Kind::Fsync && calls[i].path == Canonical(m_dir));
  EXPECT_TRUE(fileSynced) << "the new file was not synced before its rename:" << listed();
  EXPECT_TRUE(folderSynced) << "the folder was not synced after the rename:" << listed();
}

// Every byte of the new profile goes into a file only this user may read,
// also when the profile it replaces is readable by others; the new file
// takes the profile's mode only once it is written.
TEST_F(SaveFileTest, TheTemporaryFileIsThisUsersAloneWhileItIsWritten) {
  // A profile large enough to take many writes, were it written in pieces.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(
        handset_set_string(1, "Software\\Large", ("Value" + std::to_string(i)).c_str(), std::string(100, 'v').c_str()),
        HANDSET_OK);
  Watch(true);
  Save();
  Watch(false);
  size_t writes = 0;
  for (const FileCall& call : Calls()) {
    if (call.kind != FileCall::Kind::Write) continue;
    ++writes;
    EXPECT_EQ(call.mode, 0600u) << "a write to " << call.path;
  }
  EXPECT_GT(writes, 0u) << "no write to a temporary file was seen";
  struct stat st;
  ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the profile did not keep its mode";
}

// Changes closer together than the save delay are one burst: saved once, a
// whole delay after the last of them, however long the saver has been
// running before the first.
TEST_F(SaveFileTest, ABurstOfChangesIsSavedOnceAWholeDelayAfterItsLast) {
  constexpr auto kDelay = std::chrono::milliseconds(500);
  ASSERT_EQ(handset_autosave(m_path.c_str(), static_cast<uint32_t>(kDelay.count())), HANDSET_OK);
  std::this_thread::sleep_for(2 * kDelay);
  Watch(true);
  Clock::time_point last;
  for (uint32_t i = 1; i <= 4; ++i) {
    if (i > 1) std::this_thread::sleep_for(kDelay / 4);
    last = Clock::now();
    ASSERT_EQ(handset_set_dword(1, "Software\\Burst", "V", i), HANDSET_OK);
  }
  {
    testsupport::StepLimit limit("the burst's save");
    while (Saves().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Time for a second save, were there one.
  std::this_thread::sleep_for(2 * kDelay);
  Watch(false);
  std::vector<FileCall> saves = Saves();
  ASSERT_EQ(saves.size(), 1u) << "the burst was saved more than once";
  EXPECT_GE(saves[0].at - last, kDelay) << "saved before a whole delay had passed since the last change";
  EXPECT_TRUE(testsupport::Has(testsupport::Slurp(m_path), "\"V\"=dword:00000004"));
}

}  // namespace
