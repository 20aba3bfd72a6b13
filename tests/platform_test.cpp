// The platform stand-in's rules that the servers depend on: handles, devices,
// events and waits, critical sections, formatting and the debug sink, the
// verifier and fault injection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "ceplatform_test.h"
#include "test_support.h"

using namespace testsupport;

namespace {

class PlatformTest : public ::testing::Test {
 protected:
  // A fault left armed could fail a call in a later test.
  void TearDown() override { ceplat::ClearFaults(); }
};

// Returns once exactly `count` threads are blocked in a platform wait.
void WaitUntilBlocked(unsigned count, const char* step) {
  // Callers pass a base count plus their own waiters, since other waits may already be blocked.
  // The test for equality works in both directions: one test waits for the count to rise by two,
  // then to fall back by one.
  StepLimit limit(step);
  while (ceplat::BlockedWaits() != count) std::this_thread::yield();
}

// Cutting to 32 bits loses nothing for handles that keep to the range checked in the first test.
uint32_t Value(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

TEST_F(PlatformTest, HandlesAreNeverNullOrInvalidFitIn32BitsAndAreNotReusedAtOnce) {
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // The top bit stays clear, so a handle survives a trip through a signed or unsigned 32-bit
  // field, as in the requests to the keyboard driver.
  EXPECT_LE(reinterpret_cast<uintptr_t>(first), 0x7FFFFFFFu);
  ASSERT_TRUE(CloseHandle(first));
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Created straight after the close, when reuse would be most likely. A different value lets a
  // stale handle be told from the live one.
  EXPECT_NE(Value(second), Value(first));
  CloseHandle(second);
}

TEST_F(PlatformTest, VerifierCountsLeaksDoubleClosesAndUsesOfClosedHandles) {
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ceplat::GetVerifierCounts().openEvents, before.openEvents + 1);
  ASSERT_TRUE(CloseHandle(h));
  // Cleared so that the code read below can only come from the failed close.
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(EventModify(h, EVENT_SET));
  // This value was not handed out by the calls above, so it belongs in a different count from a
  // closed handle. The three bad calls land in three counters: the second close in doubleCloses,
  // the EventModify in closedHandleUses and this one in invalidHandleUses.
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x12345677))));
  ceplat::VerifierCounts after = ceplat::GetVerifierCounts();
  EXPECT_EQ(after.openEvents, before.openEvents);
  EXPECT_EQ(after.doubleCloses, before.doubleCloses + 1);
  EXPECT_EQ(after.closedHandleUses, before.closedHandleUses + 1);
  EXPECT_EQ(after.invalidHandleUses, before.invalidHandleUses + 1);
}

TEST_F(PlatformTest, AutoResetEventIsConsumedByTheWaitManualResetStays) {
  // The second argument selects manual reset and the third the starting state, so both events
  // begin signalled and differ only in how they reset.
  HANDLE hAuto = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE hManual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(hAuto, 0), WAIT_OBJECT_0);
  // The wait before this one took the signal, so a zero timeout now finds nothing.
  EXPECT_EQ(WaitForSingleObject(hAuto, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(EventModify(hManual, EVENT_RESET));
  EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_TIMEOUT);
  // A pulse with nobody waiting leaves the event non-signalled.
  EXPECT_TRUE(EventModify(hManual, EVENT_PULSE));
  EXPECT_EQ(WaitForSingleObject(hManual, 0), WAIT_TIMEOUT);
  CloseHandle(hAuto);
  CloseHandle(hManual);
}

TEST_F(PlatformTest, MultiWaitReportsTheLowestSignalledIndex) {
  // Starting states: 0 is auto-reset and clear, 1 is manual-reset and set, 2 is auto-reset and
  // set. The first wait therefore has to skip 0 and pick 1 over 2.
  HANDLE h[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, TRUE, nullptr),
                 CreateEventW(nullptr, FALSE, TRUE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
  EventModify(h[0], EVENT_SET);
  // INFINITE does not block here, because signalled events are already in the list.
  EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, INFINITE), WAIT_OBJECT_0 + 0);
  // The auto-reset event at 0 was consumed; 1 is manual and still set; 2 was
  // never consumed since a lower index won each time.
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  // Succeeds only if the earlier waits left the losing auto-reset event untouched.
  EXPECT_EQ(WaitForSingleObject(h[2], 0), WAIT_OBJECT_0);
  for (HANDLE x : h) CloseHandle(x);
}

TEST_F(PlatformTest, WaitRejectsBadArgumentsAndBadHandles) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE pair[2] = {h, h};
  SetLastError(0);
  // Both entries are live handles, so the refusal is about the arguments: TRUE asks to wait for
  // all of them, and the call after it passes a count of zero.
  EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, pair, FALSE, 0), WAIT_FAILED);
  CloseHandle(h);
  // Read after the close, so that only the wait below can move the counters.
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The closed handle is in the array twice, yet one failed wait adds one use, not two.
  EXPECT_EQ(ceplat::GetVerifierCounts().closedHandleUses, before.closedHandleUses + 1);
}

TEST_F(PlatformTest, TimedWaitTimesOut) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
  CloseHandle(h);
}

TEST_F(PlatformTest, SignalFromAnotherThreadWakesABlockedWaiter) {
  HANDLE h[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // 0xDEAD is no result a wait can give here, so seeing it means that the wait has not returned.
  std::atomic<DWORD> result{0xDEAD};
  unsigned before = ceplat::BlockedWaits();
  std::thread waiter([&] { result = WaitForMultipleObjects(2, h, FALSE, INFINITE); });
  // Signalling before the thread blocks would only show that a set event is noticed, not that a
  // sleeping waiter is woken.
  WaitUntilBlocked(before + 1, "the waiter blocked on both events");
  EXPECT_EQ(result.load(), 0xDEADu) << "the wait returned with nothing signalled";
  // Setting the second event, not the first, shows that the waiter listens to the whole array and
  // reports the right index, 1.
  EventModify(h[1], EVENT_SET);
  JoinWithin(waiter, "the waiter released by the signal");
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  for (HANDLE x : h) CloseHandle(x);
}

TEST_F(PlatformTest, AutoResetSignalReleasesExactlyOneOfTwoWaiters) {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> woken{0};
  auto wait = [&] {
    if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0) ++woken;
  };
  unsigned before = ceplat::BlockedWaits();
  std::thread a(wait), b(wait);
  // Both must be asleep before the signal. A thread that arrived later could take the signal on
  // entry, and the release of one out of two would go untested.
  WaitUntilBlocked(before + 2, "both waiters blocked");
  EventModify(h, EVENT_SET);
  // One waiter returns; the other stays blocked until a second signal.
  WaitUntilBlocked(before + 1, "one waiter released");
  {
    // A waiter leaves the blocked count before it adds to woken, so the drop seen above does not
    // yet mean that the addition has happened.
    StepLimit limit("the released waiter counted");
    while (woken.load() != 1) std::this_thread::yield();
  }
  // Had the one signal released both, the blocked count would be back at its starting value.
  EXPECT_EQ(ceplat::BlockedWaits(), before + 1);
  // Needed for the joins as well: without it the remaining waiter would sleep for ever.
  EventModify(h, EVENT_SET);
  JoinWithin(a, "the first waiter");
  JoinWithin(b, "the second waiter");
  EXPECT_EQ(woken.load(), 2);
  CloseHandle(h);
}

TEST_F(PlatformTest, SecondCreateOfANamedEventOpensTheSameEventWithItsState) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"PlatformTestEvent");
  // The last error is the only sign that tells a new event from an existing one, since both calls
  // return a usable handle.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EventModify(first, EVENT_SET);
  // The second creation asks for an auto-reset, non-signalled event; it gets
  // the existing manual-reset one, still signalled.
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, u"PlatformTestEvent");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Two handles to one event: each has to be closed, and the event lives until the last is.
  EXPECT_NE(Value(second), Value(first));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  // The second wait is the proof of manual reset; an auto-reset event would have been cleared by
  // the first.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  CloseHandle(first);
  CloseHandle(second);
  // With every handle closed the event is gone: the name makes a new one.
  HANDLE third = CreateEventW(nullptr, FALSE, FALSE, u"PlatformTestEvent");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  // The old event was left signalled, so a timeout here shows that its state did not carry over.
  EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_TIMEOUT);
  CloseHandle(third);
}

TEST_F(PlatformTest, AnEndedEventFailsEveryWaitOnItThroughAnyHandleAndFreesItsName) {
  HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, u"PlatformTestEnded");
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE drivers = ceplat::DuplicateEventHandle(mine);
  HANDLE both[2] = {mine, other};
  std::atomic<DWORD> result{0xDEAD}, error{0};
  unsigned before = ceplat::BlockedWaits();
  std::thread waiter([&] {
    result = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    error = GetLastError();
  });
  WaitUntilBlocked(before + 1, "the waiter blocked on its own handle");
  unsigned ended = 0;
  ASSERT_TRUE(ceplat::EndEventWaits(drivers, &ended));
  JoinWithin(waiter, "the wait the end failed");
  EXPECT_EQ(ended, 1u);
  EXPECT_EQ(result.load(), WAIT_FAILED);
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Later waits fail too, even with the other event signalled.
  EventModify(other, EVENT_SET);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
  // The name makes a new event while the ended one is still open.
  HANDLE fresh = CreateEventW(nullptr, FALSE, FALSE, u"PlatformTestEnded");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ceplat::EndEventWaits(reinterpret_cast<HANDLE>(0x7FFFFFF0u)));
  for (HANDLE h : {mine, other, drivers, fresh}) CloseHandle(h);
}

TEST_F(PlatformTest, ForgottenNamesMakeNewEventsAndLeaveOpenHandlesTheirOwn) {
  HANDLE old = CreateEventW(nullptr, TRUE, TRUE, u"PlatformTestForgotten");
  ceplat::ForgetEventNames();
  HANDLE fresh = CreateEventW(nullptr, TRUE, FALSE, u"PlatformTestForgotten");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(old, 0), WAIT_OBJECT_0);
  CloseHandle(old);
  CloseHandle(fresh);
}

TEST_F(PlatformTest, CriticalSectionHasHCritExactlyWhileInitialisedAndIsRecursive) {
  CRITICAL_SECTION cs;
  // Zeroed first, so a non-null hCrit can only come from the initialisation.
  memset(&cs, 0, sizeof(cs));
  InitializeCriticalSection(&cs);
  EXPECT_NE(cs.hCrit, nullptr);
  EnterCriticalSection(&cs);
  // A second entry by the owner must not block, and it takes a matching second leave to free the
  // section.
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.hCrit, nullptr);
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  // The section is deleted by now. Each of the three calls has to return and be counted as a
  // misuse, which gives the 3 below.
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(ceplat::GetVerifierCounts().criticalSectionMisuses, before.criticalSectionMisuses + 3);
}

// Under contention waiters spin, then sleep; a release must wake one of
// them whenever nobody else is awake, or a thread sleeps for ever. Holding
// the section across a sleep now and then sends waiters to sleep.
TEST_F(PlatformTest, AContendedCriticalSectionAdmitsOneThreadAtATimeAndWakesEveryWaiter) {
  const struct {
    const char* what;
    int sleepEvery;  // 0: never
  } rows[] = {{"short holds, waiters spin", 0}, {"a sleep in every 64th hold, waiters sleep", 64}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CRITICAL_SECTION cs;
    memset(&cs, 0, sizeof(cs));
    InitializeCriticalSection(&cs);
    constexpr int kThreads = 8, kRounds = 2000;
    // Plain integers, guarded by the section alone. If two threads got in together, most could
    // reach 2 or total could lose an addition.
    int inside = 0, most = 0;
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          EnterCriticalSection(&cs);
          most = std::max(most, ++inside);
          ++total;
          // Sleeps while holding the section, at i = 0, 64 and so on up to 1984: 32 times per
          // thread, 256 in all.
          if (row.sleepEvery != 0 && i % row.sleepEvery == 0) Sleep(1);
          --inside;
          LeaveCriticalSection(&cs);
        }
      });
    // A lost wake-up shows here, as a thread that does not finish.
    for (std::thread& t : threads) JoinWithin(t, "a thread of the contended section");
    EXPECT_EQ(most, 1);
    // 8 threads times 2,000 rounds makes 16,000; a smaller total means that an update was
    // overwritten.
    EXPECT_EQ(total, long{kThreads} * kRounds);
    DeleteCriticalSection(&cs);
  }
}

// Handles come from a block of slots per thread; a thread that holds more
// live handles than a block has moves on to another block, also when the
// only block given back is its own full one.
TEST_F(PlatformTest, AThreadHoldsMoreLiveHandlesThanABlockOfSlots) {
  std::thread holder([] {
    std::vector<HANDLE> events;
    for (int i = 0; i < 100; ++i) {
      HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      // Inside a lambda a failed ASSERT leaves only the lambda, so the join below still runs.
      ASSERT_NE(h, nullptr) << "event " << i;
      events.push_back(h);
    }
    for (HANDLE h : events) EXPECT_TRUE(CloseHandle(h));
  });
  JoinWithin(holder, "a thread creating a hundred events");
}

// The table has 65,536 slots. A thread that holds every free one gets null
// and ERROR_NOT_ENOUGH_MEMORY for the next event, never a live value, and an
// event again once it closes one. The test thread is the only one alive that
// holds a block of slots, so every slot that is not live is its to take.
TEST_F(PlatformTest, AFullHandleTableRefusesTheNextHandleAndRecoversOnAClose) {
  const size_t kSlots = 65536;
  // Handles that are already open take slots too. With 3 live, for example, the loop should get
  // 65,533 events.
  const size_t live = ceplat::GetVerifierCounts().OpenHandles();
  std::vector<HANDLE> events;
  events.reserve(kSlots);
  for (;;) {
    // Cleared on every round, so the code read after the loop belongs to the create that failed.
    SetLastError(0);
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (h == nullptr) break;
    events.push_back(h);
    // Ends the loop if the table never refuses.
    ASSERT_LE(events.size(), kSlots) << "more handles than slots";
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(events.size() + live, kSlots);
  ASSERT_FALSE(events.empty());
  // Frees exactly one slot in a full table, so the next create can succeed only by taking it.
  EXPECT_TRUE(CloseHandle(events.back()));
  events.pop_back();
  HANDLE again = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_NE(again, nullptr);
  // Null is kept out of the list, because everything in it is closed below.
  if (again != nullptr) events.push_back(again);
  for (HANDLE h : events) CloseHandle(h);
  EXPECT_EQ(ceplat::GetVerifierCounts().OpenHandles(), live);
}

TEST_F(PlatformTest, InterlockedOperationsReturnTheNewValue) {
  LONG value = 0;
  EXPECT_EQ(InterlockedIncrement(&value), 1);
  EXPECT_EQ(InterlockedDecrement(&value), 0);
  EXPECT_EQ(InterlockedDecrement(&value), -1);
  // Unlike the two calls above, this returns the value found before the exchange. The arguments
  // are target, new value, expected value: -1 matches, so 5 is stored and -1 returned.
  EXPECT_EQ(InterlockedCompareExchange(&value, 5, -1), -1);
  EXPECT_EQ(value, 5);
}

TEST_F(PlatformTest, LastErrorIsPerThread) {
  SetLastError(1234);
  std::thread other([] { SetLastError(99); });
  // Joined before the read, so the other thread's 99 has certainly been set by then.
  JoinWithin(other, "the other thread");
  EXPECT_EQ(GetLastError(), 1234u);
}

// Formatting -----------------------------------------------------------------

struct FormatCase {
  const char* name;
  std::u16string expected;
  // Formatted while the table is being built, since each row passes different argument types.
  std::u16string actual;
};

TEST_F(PlatformTest, FormatterConversions) {
  // The row for l passes 0xFFFFFFFF and expects -1, which fails if l is read as a 64-bit long. The
  // row with percent signs inside an argument shows that inserted text is not scanned again for
  // conversions.
  const FormatCase cases[] = {
      {"signed decimal", u"-5 7", ceplat::FormatW(u"%d %i", -5, 7)},
      {"l is the platform's 32-bit LONG", u"-1 4294967295", ceplat::FormatW(u"%ld %lu", 0xFFFFFFFFu, 0xFFFFFFFFu)},
      {"hex", u"1f 1F 0x00ab", ceplat::FormatW(u"%x %X 0x%04x", 31u, 31u, 0xABu)},
      {"width and left alignment", u"[  42][42  ]", ceplat::FormatW(u"[%4d][%-4d]", 42, 42)},
      {"UTF-16 text", u"<h\u00e9llo>", ceplat::FormatW(u"<%s>", u"h\u00e9llo")},
      {"narrow text", u"src/a.cpp", ceplat::FormatW(u"%S", "src/a.cpp")},
      {"null text", u"(null)", ceplat::FormatW(u"%s", static_cast<const WCHAR*>(nullptr))},
      {"precision bounds text", u"abc", ceplat::FormatW(u"%.3s", u"abcdef")},
      {"percent", u"100%", ceplat::FormatW(u"100%%")},
      {"a percent inside a text argument is printed", u"%s %n %d", ceplat::FormatW(u"%s", u"%s %n %d")},
      {"%n is never a conversion", u"x%ny", ceplat::FormatW(u"x%ny")},
      {"64-bit", u"-9000000000", ceplat::FormatW(u"%lld", -9000000000LL)},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as UTF-8 so that a mismatch prints as readable text.
    EXPECT_EQ(Utf8(c.actual), Utf8(c.expected));
  }
}

// Expected bytes from the Unicode standard's tables, not from the converters.
TEST(PlatformTextTest, ConversionsWriteWhatIsBrokenAsAReplacementAndPackUnitsLowByteFirst) {
  const struct {
    const char* name;
    std::u16string wide;
    std::string utf8;
  } toUtf8[] = {
      {"a pair is one four-byte character", u"a\U0001F600", "a\xF0\x9F\x98\x80"},
      {"a high surrogate last", std::u16string(u"a") + char16_t(0xD83D), "a\xEF\xBF\xBD"},
      {"a high surrogate before a letter", std::u16string(1, char16_t(0xD83D)) + u"b",
       "\xEF\xBF\xBD"
       "b"},
      {"a low surrogate alone", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
  };
  for (const auto& c : toUtf8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ceplat::ToUtf8(c.wide), c.utf8);
  }
  const struct {
    const char* name;
    std::string utf8;
    std::u16string wide;
  } fromUtf8[] = {
      {"a four-byte character is a pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a cut sequence, each of its bytes", "\xE2\x82", u"\uFFFD\uFFFD"},
      {"a stray continuation byte",
       "a\x80"
       "b",
       u"a\uFFFDb"},
  };
  for (const auto& c : fromUtf8) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ceplat::FromUtf8(c.utf8), c.wide);
  }
  std::string bytes = "x";
  ceplat::AppendUtf16Le(u"A\u20AC\U0001F600", bytes);
  EXPECT_EQ(bytes, std::string("xA\0\xAC\x20\x3D\xD8\x00\xDE", 9));
  EXPECT_EQ(ceplat::LoadUtf16Le(bytes.data() + 3), u'\u20AC');
}

TEST_F(PlatformTest, BoundedFormatterNeverWritesPastItsBufferAndAlwaysTerminates) {
  WCHAR buffer[8];
  // The filler makes a write beyond the stated size visible.
  for (WCHAR& ch : buffer) ch = u'#';
  // The size counts the terminator: 5 leaves room for abcd and the null, so buffer[5] is the first
  // unit that must keep its filler.
  EXPECT_EQ(StringCchPrintfW(buffer, 5, u"%s", u"abcdefgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Utf8(buffer), "abcd");
  EXPECT_EQ(buffer[5], u'#');
  // Seven digits and the terminator fill the 8 units exactly, which is still a success.
  EXPECT_EQ(StringCchPrintfW(buffer, 8, u"%d", 1234567), S_OK);
  EXPECT_EQ(Utf8(buffer), "1234567");
  // With size 0 there is no room even for a terminator, so this is a bad argument and not a
  // truncation.
  EXPECT_EQ(StringCchPrintfW(buffer, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
}

TEST_F(PlatformTest, BoundedCopyReadsNoFurtherThanItsLimit) {
  // An unterminated source: the copy must stop at the limit.
  const WCHAR source[4] = {u'a', u'b', u'c', u'd'};
  WCHAR buffer[8];
  // The limit equals the array's length; looking for a terminator at a fifth unit would read past
  // its end.
  EXPECT_EQ(StringCchCopyNW(buffer, 8, source, 4), S_OK);
  EXPECT_EQ(Utf8(buffer), "abcd");
  // Room for 3 units holds two characters and the null, so the copy is cut to ab and says so.
  EXPECT_EQ(StringCchCopyNW(buffer, 3, source, 4), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(Utf8(buffer), "ab");
}

// Points at a vector on the running test's stack. Set it before installing Collect, and remove the
// sink before the vector goes out of scope.
std::vector<std::u16string>* g_messages = nullptr;
// Copies by length, so the message does not depend on the printer's buffer after the call.
void Collect(void*, const WCHAR* text, size_t length) { g_messages->emplace_back(text, length); }

TEST_F(PlatformTest, EachDebugPrintHandsOneWholeMessageToTheSink) {
  std::vector<std::u16string> messages;
  g_messages = &messages;
  ceplat::SetDebugSink(Collect, nullptr);
  std::u16string longText(5000, u'x');
  NKDbgPrintfW(u"[%d] %s\r\n", 7, u"seven");
  NKDbgPrintfW(u"%s", longText.c_str());
  // Text after a long argument goes on past the message's inline room.
  NKDbgPrintfW(u"<%s> and %d more\r\n", longText.c_str(), 3);
  // Removed before the checks, so no later print can change the list or reach it once it is gone.
  ceplat::SetDebugSink(nullptr, nullptr);
  // Three prints give three messages; a count above 3 would mean that a long one was split.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(Utf8(messages[0]), "[7] seven\r\n");
  EXPECT_EQ(messages[1], longText);
  EXPECT_EQ(messages[2], u"<" + longText + u"> and 3 more\r\n");
}

// Messages are built in 1,024 units on the stack and moved to the heap when
// they grow past that, in the middle of a run, a padding or a single unit;
// each arrives whole, as the growing string of FormatW builds it.
TEST_F(PlatformTest, DebugMessagesArriveWholeOnEitherSideOfTheInlineRoom) {
  // One below the room, exactly full, one above, and far beyond it.
  const std::u16string t1023(1023, u'a'), t1024(1024, u'b'), t1025(1025, u'c'), t3000(3000, u'd');
  const struct {
    const char* name;
    std::u16string expected;
    // Held back as a function because the print must run after the sink is installed, while the
    // expected text is built with the table.
    std::function<void()> print;
  } rows[] = {
      {"a text that fills the room", ceplat::FormatW(u"%s", t1024.c_str()),
       [&] { NKDbgPrintfW(u"%s", t1024.c_str()); }},
      {"one unit more than the room", ceplat::FormatW(u"%s", t1025.c_str()),
       [&] { NKDbgPrintfW(u"%s", t1025.c_str()); }},
      {"a run that crosses the end of the room", ceplat::FormatW(u"%s%s", t1023.c_str(), u"xyz"),
       [&] { NKDbgPrintfW(u"%s%s", t1023.c_str(), u"xyz"); }},
      {"a single unit just past the room", ceplat::FormatW(u"%s%c!", t1024.c_str(), u'z'),
       [&] { NKDbgPrintfW(u"%s%c!", t1024.c_str(), u'z'); }},
      {"padding that crosses the room", ceplat::FormatW(u"[%1030d]", 7), [] { NKDbgPrintfW(u"[%1030d]", 7); }},
      {"runs and numbers after a long text", ceplat::FormatW(u"%s %d %s %x", t3000.c_str(), -12, t1025.c_str(), 255u),
       [&] { NKDbgPrintfW(u"%s %d %s %x", t3000.c_str(), -12, t1025.c_str(), 255u); }},
  };
  std::vector<std::u16string> messages;
  g_messages = &messages;
  ceplat::SetDebugSink(Collect, nullptr);
  for (const auto& row : rows) row.print();
  ceplat::SetDebugSink(nullptr, nullptr);
  // The loop below indexes messages by row, so a wrong count has to stop the test here.
  ASSERT_EQ(messages.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(messages[i].size(), rows[i].expected.size());
    // Compared as a plain truth value, so a failure does not dump thousands of characters; the
    // size check above gives the first hint.
    EXPECT_TRUE(messages[i] == rows[i].expected);
  }
}

// Devices --------------------------------------------------------------------

class DeviceManagerTest : public ServerTest {};

TEST_F(DeviceManagerTest, OpensReachTheDriverByExactNameWithTheirParameters) {
  auto device = AddDevice("\\ZVR0:");
  device->AcceptAll();
  SetLastError(0);
  // The registered name has a leading backslash and this one does not. Names are matched as they
  // stand, so the open fails.
  EXPECT_EQ(CreateFileW(u"ZVR0:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE h = CreateFileW(u"\\ZVR0:", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD word = 5, count = 0;
  EXPECT_TRUE(DeviceIoControl(h, 0x1234, &word, 4, nullptr, 0, &count, nullptr));
  EXPECT_TRUE(CloseHandle(h));
  // The refused open leaves no entry. 0xC0000000 is GENERIC_READ and GENERIC_WRITE combined, and
  // disp=3 is OPEN_EXISTING.
  EXPECT_EQ(Rendered(), (std::vector<std::string>{"open \\ZVR0: 0xC0000000 share=3 disp=3 flags=0",
                                                  "ioctl \\ZVR0: 0x00001234 in=4 out=null count", "close \\ZVR0:"}));
}

TEST_F(DeviceManagerTest, ARefusedOpenAndARejectedRequestCarryTheDriversError) {
  auto device = AddDevice("ZVU0:");
  device->RefuseOpens(ERROR_SHARING_VIOLATION);
  SetLastError(0);
  EXPECT_EQ(CreateFileW(u"ZVU0:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // Zero lifts the refusal; the rejected request below needs a handle that opened.
  device->RefuseOpens(0);
  device->RejectAll(ERROR_GEN_FAILURE);
  HANDLE h = CreateFileW(u"ZVU0:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  CloseHandle(h);
}

TEST_F(DeviceManagerTest, FaultInjectionFailsTheChosenCallWithoutReachingTheDriver) {
  auto device = AddDevice("ZVU0:");
  device->AcceptAll();
  // As the calls below show, the first request passes, the second fails with the given code and
  // the third passes again.
  ceplat::FailCall("DeviceIoControl", 1117, 1, 1);
  HANDLE h = CreateFileW(u"ZVU0:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 1117u);
  EXPECT_TRUE(DeviceIoControl(h, 3, nullptr, 0, nullptr, 0, nullptr, nullptr));
  CloseHandle(h);
  // Three requests were made, but the failed one never got to the driver, so its log holds two.
  EXPECT_EQ(EventLog::Get().Requests("ZVU0:").size(), 2u);

  // A null result differs from INVALID_HANDLE_VALUE, so this covers callers that test for only one
  // of the two.
  ceplat::FailOpenWithNull(5);
  EXPECT_EQ(CreateFileW(u"ZVU0:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), nullptr);
  ceplat::FailCall("CreateEventW", 8);
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
}

TEST_F(DeviceManagerTest, InjectableCallsAreCounted) {
  // Zeroed right before the calls, so the 3 is the create, the wait and the EventModify.
  ceplat::ResetCallCount();
  HANDLE h = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  WaitForSingleObject(h, 0);
  EventModify(h, EVENT_SET);
  CloseHandle(h);  // not injectable
  EXPECT_EQ(ceplat::InjectableCallCount(), 3u);
}

// A deregistered driver stays with the handles open to it and is released
// with the last of them, wherever that handle's slot lies: in the test
// thread's block, in the block a new thread takes first, or in the third
// block of a thread that holds 40 events.
TEST_F(DeviceManagerTest, ADeregisteredDriverIsReleasedWithTheLastHandleToItWhereverItsSlotIs) {
  const struct {
    const char* name;
    int eventsFirst;  // -1: opened on the test thread
  } rows[] = {
      {"the test thread's block", -1},
      {"a new thread's first block", 0},
      {"a thread's third block", 40},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<FakeDevice> device = AddDevice("TST1:");
    device->AcceptAll();
    // Watches the driver without keeping it alive.
    std::weak_ptr<FakeDevice> driver = device;
    // The test's own reference has to go, or the driver could never expire.
    device.reset();
    // Runs on whichever thread calls it, and that decides whose block supplies the slot.
    auto open = [] { return CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr); };
    HANDLE h = INVALID_HANDLE_VALUE;
    if (row.eventsFirst < 0) {
      h = open();
    } else {
      std::thread opener([&] {
        std::vector<HANDLE> events;
        // These take up the thread's earlier slots, so the device handle lands in a later block.
        for (int i = 0; i < row.eventsFirst; ++i) events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        h = open();
        // Only the events are closed; the device handle outlives the thread that opened it.
        for (HANDLE e : events) CloseHandle(e);
      });
      // The join also makes the opener's write to h visible to this thread.
      JoinWithin(opener, "a thread opening the device");
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    RemoveDevice("TST1:");
    EXPECT_FALSE(driver.expired()) << "released while a handle is open";
    // The name is gone for new opens, while the request below still works through the old handle.
    EXPECT_EQ(CreateFileW(u"TST1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    // Checked right after the close: the release must happen with that call, not at some later
    // clean-up.
    EXPECT_TRUE(driver.expired()) << "kept after its last handle closed";
  }
}

}  // namespace
