// Nothing leaves the C API as an exception: with the Nth allocation inside a
// call made to fail, for every N until the call needs no more, each entry
// point answers HANDSET_ERR_NOT_ENOUGH_MEMORY with its text (or, for one
// that answers a text, NULL), and the handset goes on working. The program
// replaces the allocation functions (its symbols are exported, so the
// libraries it loads use them too).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

class CApiBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), HANDSET_OK) << error;
  }
  void TearDown() override {
    t_allocationsLeft = -1;
    handset_stop();
  }
};

TEST_F(CApiBarrierTest, AnAllocationThatFailsInsideACallIsACodeWithItsText) {
  const struct {
    const char* name;
    std::function<uint32_t()> call;
  } calls[] = {
      {"handset_set_dword", [] { return handset_set_dword(1, "Software\\Barrier", "Count", 7); }},
      {"handset_set_string",
       [] {
         return handset_set_string(1, "Software\\Barrier", "Text", "a longer text, past any small-string buffer");
       }},
      {"handset_get_string",
       [] {
         char text[64];
         return handset_get_string(2, "Software\\Zorvane\\Versions", "Radio", text, sizeof(text), nullptr);
       }},
      {"handset_delete_key", [] { return handset_delete_key(1, "Software\\Nowhere\\At\\All"); }},
      {"handset_list_registry", [] { return handset_list_registry(nullptr, nullptr, nullptr); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    long failed = 0;
    uint32_t rc = HANDSET_ERR_NOT_ENOUGH_MEMORY;
    for (long n = 0; n < 10000 && rc == HANDSET_ERR_NOT_ENOUGH_MEMORY; ++n) {
      t_allocationsLeft = n;
      rc = c.call();
      t_allocationsLeft = -1;
      if (rc == HANDSET_ERR_NOT_ENOUGH_MEMORY) {
        ++failed;
        EXPECT_STREQ(handset_last_error_text(), "out of memory");
      }
    }
    // Each call allocates, and succeeds once memory lasts; the code of a
    // miss is the one it would answer anyway.
    EXPECT_GT(failed, 0) << "the call made no allocation to fail";
    EXPECT_TRUE(rc == HANDSET_OK || rc == HANDSET_ERR_NOT_FOUND) << handset_error_name(rc);
  }
  // The handset still answers.
  uint32_t count = 0;
  EXPECT_EQ(handset_get_dword(1, "Software\\Barrier", "Count", &count), HANDSET_OK);
  EXPECT_EQ(count, 7u);
}

TEST_F(CApiBarrierTest, AnEntryPointThatAnswersATextAnswersNullWhenMemoryRunsOut) {
  t_allocationsLeft = 0;
  EXPECT_EQ(handset_registry_text(), nullptr);
  t_allocationsLeft = -1;
  EXPECT_NE(handset_registry_text(), nullptr);
}

}  // namespace
