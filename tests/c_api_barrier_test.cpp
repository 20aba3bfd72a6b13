// Nothing leaves the C API as an exception: with the Nth allocation inside a
// call made to fail, for every N until the call needs no more, each entry
// point answers HANDSET_ERR_NOT_ENOUGH_MEMORY with its text, in its error
// buffer too when it has one (or, for one that answers a text, NULL), the
// handset is as the call found it, and it goes on working. The program
// replaces the allocation functions (its symbols are exported, so the
// libraries it loads use them too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "handset.h"
#include "test_support.h"

namespace {

// Allocations left before one fails on this thread; -1: none fails.
thread_local long t_allocationsLeft = -1;

void* Allocate(std::size_t size) {
  if (t_allocationsLeft == 0) {
    t_allocationsLeft = -1;
    throw std::bad_alloc();
  }
  if (t_allocationsLeft > 0) --t_allocationsLeft;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A row's call: the entry point's code, given an error text buffer for one
// that takes it.
using Call = std::function<uint32_t(char* error, size_t error_size)>;

// An entry point that answers a text: NULL, whose explanation the loop
// checks, is its failure.
uint32_t TextCode(const char* text) { return text != nullptr ? HANDSET_OK : HANDSET_ERR_NOT_ENOUGH_MEMORY; }

struct Row {
  const char* name;
  Call call;
  // The entry point takes an error text buffer, which a failure fills.
  bool buffer = false;
  // With memory back, after each attempt that ran out of it: the handset
  // is as the attempt found it.
  std::function<void()> unchanged = [] {};
};

// Fails each allocation of the row's call in turn until it needs no more;
// the code it answers then.
uint32_t FailEachAllocation(const Row& row) {
  SCOPED_TRACE(row.name);
  long failed = 0;
  uint32_t rc = HANDSET_ERR_NOT_ENOUGH_MEMORY;
  for (long n = 0; n < 10000 && rc == HANDSET_ERR_NOT_ENOUGH_MEMORY; ++n) {
    char error[64] = "untouched";
    t_allocationsLeft = n;
    rc = row.call(error, sizeof(error));
    t_allocationsLeft = -1;
    if (rc != HANDSET_ERR_NOT_ENOUGH_MEMORY) break;
    ++failed;
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    EXPECT_STREQ(handset_last_error_text(), "out of memory");
    EXPECT_STREQ(error, row.buffer ? "out of memory" : "untouched");
    row.unchanged();
  }
  EXPECT_GT(failed, 0) << row.name << " made no allocation to fail";
  return rc;
}

class CApiBarrierTest : public testsupport::TempDirTest {
 protected:
  CApiBarrierTest() : TempDirTest("c_api_barrier_") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), HANDSET_OK) << error;
  }
  void TearDown() override {
    t_allocationsLeft = -1;
    handset_stop();
#ifdef HANDSET_TEST_RECORDINGS
    handset_record_host(nullptr);
#endif
    TempDirTest::TearDown();
  }
};

TEST_F(CApiBarrierTest, AnAllocationThatFailsInsideACallIsACodeWithItsText) {
  const std::string profile = m_dir + "/profile.reg";
  const Row rows[] = {
      {"handset_set_dword", [](char*, size_t) { return handset_set_dword(1, "Software\\Barrier", "Count", 7); }},
      {"handset_set_string",
       [](char*, size_t) {
         return handset_set_string(1, "Software\\Barrier", "Text", "a longer text, past any small-string buffer");
       }},
      {"handset_get_string",
       [](char*, size_t) {
         char text[64];
         return handset_get_string(2, "Software\\Zorvane\\Versions", "Radio", text, sizeof(text), nullptr);
       }},
      {"handset_delete_key", [](char*, size_t) { return handset_delete_key(1, "Software\\Nowhere\\At\\All"); }},
      {"handset_list_registry", [](char*, size_t) { return handset_list_registry(nullptr, nullptr, nullptr); }},
      {.name = "handset_check_profile",
       .call = [&](char* error, size_t size) { return handset_check_profile(profile.c_str(), error, size); },
       .buffer = true},
  };
  for (const Row& row : rows) {
    uint32_t rc = FailEachAllocation(row);
    // Each call succeeds once memory lasts; the code of a miss is the one
    // it would answer anyway.
    EXPECT_TRUE(rc == HANDSET_OK || rc == HANDSET_ERR_NOT_FOUND) << row.name << ": " << handset_error_name(rc);
  }
  // The handset still answers.
  uint32_t count = 0;
  EXPECT_EQ(handset_get_dword(1, "Software\\Barrier", "Count", &count), HANDSET_OK);
  EXPECT_EQ(count, 7u);
}

// A start that runs out of memory part-way fails and leaves nothing of
// itself behind: no handset running, none of its devices registered (the
// next start would find them taken). Without HANDSET_CONTROL: failing each
// allocation inside the endpoint's start would fail them inside Boost.Asio,
// whose strands are not made safely when memory runs out.
TEST_F(CApiBarrierTest, AStartThatRunsOutOfMemoryLeavesNothingBehind) {
  handset_stop();
  const Row row{.name = "handset_start",
                .call = [](char* error, size_t size) { return handset_start(nullptr, error, size); },
                .buffer = true,
                .unchanged = [] { EXPECT_EQ(handset_running(), 0); }};
  EXPECT_EQ(FailEachAllocation(row), HANDSET_OK);
  EXPECT_EQ(handset_running(), 1);
}

TEST_F(CApiBarrierTest, AnEntryPointThatAnswersATextAnswersNullWhenMemoryRunsOut) {
  t_allocationsLeft = 0;
  EXPECT_EQ(handset_registry_text(), nullptr);
  t_allocationsLeft = -1;
  EXPECT_NE(handset_registry_text(), nullptr);
}

// A snapshot loaded is one step when memory runs out part-way too: the
// snapshot changes a device's presence and another's fault, the keyboard
// and the registry, and each attempt that fails leaves every one as it was.
TEST_F(CApiBarrierTest, ASnapshotThatRunsOutOfMemoryIsNotHalfLoaded) {
  const std::string before = handset_snapshot_text();
  const std::string keyboard = "keyboard in\n", registryEnd = "end registry\n";
  ASSERT_NE(before.find(keyboard), std::string::npos) << before;
  ASSERT_NE(before.find(registryEnd), std::string::npos) << before;
  std::string loaded = before;
  loaded.insert(loaded.find(registryEnd), "[HKEY_CURRENT_USER\\Software\\Barrier]\n\"Loaded\"=dword:00000001\n\n");
  loaded.replace(loaded.find(keyboard), keyboard.size(),
                 "keyboard out\nfault \\ZVR0: code 0x0 error 31 delay 0\nabsent \\ZVV0:\n");
  auto same = [&] { EXPECT_EQ(handset_snapshot_text(), before); };
  const Row rows[] = {
      {"handset_snapshot_text", [](char*, size_t) { return TextCode(handset_snapshot_text()); }},
      {.name = "handset_check_snapshot",
       .call = [&](char* error,
                   size_t size) { return handset_check_snapshot(loaded.c_str(), "barrier", 1, error, size); },
       .buffer = true},
      {.name = "handset_load_snapshot",
       .call = [&](char* error, size_t size) { return handset_load_snapshot(loaded.c_str(), "barrier", error, size); },
       .buffer = true,
       .unchanged = same},
  };
  for (const Row& row : rows) EXPECT_EQ(FailEachAllocation(row), HANDSET_OK) << row.name;
  const std::string after = handset_snapshot_text();
  EXPECT_NE(after.find("keyboard out\n"), std::string::npos) << after;
  EXPECT_NE(after.find("absent \\ZVV0:\n"), std::string::npos) << after;
  EXPECT_NE(after.find("fault \\ZVR0: "), std::string::npos) << after;
  uint32_t value = 0;
  EXPECT_EQ(handset_get_dword(1, "Software\\Barrier", "Loaded", &value), HANDSET_OK);
  EXPECT_EQ(value, 1u);
}

#ifdef HANDSET_TEST_RECORDINGS
// An entry point that answers nothing: whether an allocation failed inside
// it is the hook's to say.
uint32_t VoidCode() { return t_allocationsLeft == -1 ? HANDSET_ERR_NOT_ENOUGH_MEMORY : HANDSET_OK; }

// A recording's host line: the first recording started without a host
// after the call.
std::string HostOfNextRecording(const std::string& path) {
  char error[256] = "";
  EXPECT_EQ(handset_record_start(path.c_str(), nullptr, error, sizeof(error)), HANDSET_OK) << error;
  EXPECT_EQ(handset_record_stop(nullptr, error, sizeof(error)), HANDSET_OK) << error;
  std::ifstream in(path);
  std::string header, host;
  std::getline(in, header);
  std::getline(in, host);
  std::filesystem::remove(path);
  return host;
}

// The recordings' entry points that change them: a start that
// runs out of memory leaves no file (so the next start to the same path
// succeeds) and no recording; a stop that does leaves the recording running.
TEST_F(CApiBarrierTest, ARecordingThatRunsOutOfMemoryIsNotHalfStartedOrStopped) {
  const std::string probe = m_dir + "/probe.rec", path = m_dir + "/barrier.rec";
  const Row rows[] = {
      {.name = "handset_record_host",
       .call =
           [](char*, size_t) {
             handset_record_host("serve monitor running");
             return VoidCode();
           },
       .unchanged = [&] { EXPECT_EQ(HostOfNextRecording(probe), "host application"); }},
      {.name = "handset_record_start",
       .call = [&](char* error, size_t size) { return handset_record_start(path.c_str(), "serve", error, size); },
       .buffer = true,
       .unchanged =
           [&] {
             EXPECT_EQ(handset_recording(nullptr), 0);
             EXPECT_FALSE(std::filesystem::exists(path));
           }},
      // Stops the recording the row above started.
      {.name = "handset_record_stop",
       .call = [](char* error, size_t size) { return handset_record_stop(nullptr, error, size); },
       .buffer = true,
       .unchanged = [] { EXPECT_EQ(handset_recording(nullptr), 1); }},
  };
  for (const Row& row : rows) EXPECT_EQ(FailEachAllocation(row), HANDSET_OK) << row.name;
  EXPECT_EQ(handset_recording(nullptr), 0);
  EXPECT_EQ(HostOfNextRecording(probe), "host serve monitor running");
  std::ifstream in(path);
  std::string header, host;
  std::getline(in, header);
  std::getline(in, host);
  EXPECT_EQ(host, "host serve");
}

// The entry points that answer JSON: the JSON library's destructor allocates
// (it takes a nested value apart on a stack of its own), and an allocation
// that fails there ends the process whatever catches, so here only the
// first allocation of each call fails.
TEST_F(CApiBarrierTest, AnEntryPointThatAnswersJsonAnswersNullWhenItsFirstAllocationFails) {
  const char* const line = R"(0.5 set {"root":"HKCU","key":"Software\\Barrier","name":"Count","dword":7})";
  char error[64] = "untouched";
  t_allocationsLeft = 0;
  const char* event = handset_recording_event(line, error, sizeof(error));
  t_allocationsLeft = -1;
  EXPECT_EQ(event, nullptr);
  EXPECT_STREQ(handset_last_error_text(), "out of memory");
  EXPECT_STREQ(error, "out of memory");
  EXPECT_NE(handset_recording_event(line, error, sizeof(error)), nullptr) << error;
  // Its text is built by its first call in the process, which this is.
  t_allocationsLeft = 0;
  const char* format = handset_recording_format();
  bool failed = t_allocationsLeft == -1;
  t_allocationsLeft = -1;
  if (failed) {
    EXPECT_EQ(format, nullptr);
    EXPECT_STREQ(handset_last_error_text(), "out of memory");
  }
  EXPECT_NE(handset_recording_format(), nullptr);
}
#endif

}  // namespace
