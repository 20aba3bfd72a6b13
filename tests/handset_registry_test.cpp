// The simulated handset's registry and its .reg reader and writer.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "ceplatform_ext.h"
#include "registry.h"
#include "registry_support.h"

using handset::Registry;
using handset::WString;
using testsupport::ExpectRefused;
using testsupport::Utf16;

namespace {

// Tests the registry class directly, without a running handset. Most tests load a .reg text with
// Registry::Parse, change it with the Set calls, and then check it through lookups, listings or
// the text written back. Saving has a path of its own: Rebase combines the unsaved changes with
// the file as it is on disk, and MarkSaved then settles them. The later tests guard what lookups
// remember, since an answer kept from an earlier read must give way to changes, other threads and
// new registries.
constexpr DWORD HKLM = 0x80000002;
constexpr DWORD HKCU = 0x80000001;

// Shared by several tests, which rely on its details: Number is hexadecimal 2a, that is 2 * 16 +
// 10 = 42; Text uses both escapes; "@" is the default value; and the last key has no values, to
// show that empty keys survive.
const char kSample[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; a comment\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
    "\"Number\"=dword:0000002a\r\n"
    "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Empty]\r\n";

TEST(HandsetRegistry, ParsesValuesWithTheFormatsEscapes) {
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(kSample, "sample.reg", r, error)) << error;
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
  EXPECT_EQ(dw, 42u);
  WString text;
  EXPECT_EQ(r.GetString(HKLM, u"Software\\Test", u"Text", text), handset::kRegOk);
  EXPECT_EQ(ceplat::ToUtf8(text), "a \"quoted\" \\ text");
  // The default value, written "@" in the text, is looked up with an empty name.
  EXPECT_EQ(r.GetString(HKLM, u"Software\\Test", u"", text), handset::kRegOk);
  EXPECT_EQ(ceplat::ToUtf8(text), "default");
  EXPECT_FALSE(r.Dirty()) << "a freshly loaded registry has no changes";
}

// The second write spells the key and the name differently but must change the same value. The
// written text then shows the first spelling with the second number, and a backslash at the end of
// a path makes no difference.
TEST(HandsetRegistry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Registry r;
  r.SetDword(HKLM, u"Software\\Mixed", u"Value", 1);
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKLM, u"SOFTWARE\\mixed\\", u"VALUE", dw), handset::kRegOk);
  r.SetDword(HKLM, u"software\\MIXED", u"value", 2);
  std::string text = r.ToRegText();
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Mixed]\r\n\"Value\"=dword:00000002"), std::string::npos) << text;
}

// Only ASCII letters fold; other characters, from a loaded text or given to
// a lookup, compare as they are, also outside the basic plane.
TEST(HandsetRegistry, NamesBeyondAsciiFromTheTextAreFoundWithAsciiCaseIgnored) {
  Registry r;
  std::string error;
  // The text is split before the "e" because a \x escape takes every hexadecimal digit that
  // follows; joined, \x9Fe would be read as one escape and the literal would be wrong.
  ASSERT_TRUE(
      Registry::Parse("Windows Registry Editor Version 5.00\r\n"
                      "[HKEY_CURRENT_USER\\Software\\Gr\xC3\xBC\xC3\x9F"
                      "e]\r\n"
                      "\"Z\xC3\xA4hler \xF0\x9F\x98\x80\"=dword:00000005\r\n",
                      "unicode.reg", r, error))
      << error;
  DWORD dw = 0;
  // Only the ASCII letters differ in case from the loaded names, so this lookup succeeds. The last
  // character is a surrogate pair in UTF-16, D83D DE00; the lookup further down gives just its
  // first half.
  EXPECT_EQ(r.GetDword(HKCU, u"SOFTWARE\\GR\u00fc\u00dfE", u"z\u00e4HLER \U0001F600", dw), handset::kRegOk);
  EXPECT_EQ(dw, 5u);
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\Gr\u00dc\u00dfe", u"Z\u00e4hler \U0001F600", dw), handset::kRegNotFound)
      << "\u00fc and \u00dc are different names";
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\Gr\u00fc\u00dfe", u"Z\u00e4hler \xD83D", dw), handset::kRegNotFound)
      << "a lone surrogate names nothing";
}

TEST(HandsetRegistry, ReportsMissingValuesTypeMismatchesAndBadRoots) {
  Registry r;
  r.SetString(HKCU, u"K", u"S", u"text");
  DWORD dw = 0;
  WString text;
  // A missing value and a missing key give the same code, so a caller cannot tell from it which of
  // the two was absent.
  EXPECT_EQ(r.GetDword(HKCU, u"K", u"Nope", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"Nope", u"S", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"K", u"S", dw), handset::kRegTypeMismatch);
  EXPECT_EQ(r.GetString(0x80000004, u"K", u"S", text), handset::kRegBadRoot);
  // A quoted text has escapes only for the backslash and the quote, so a line break could not be
  // written to the file and read back; it is refused when set.
  EXPECT_EQ(r.SetString(HKCU, u"K", u"S", u"line\nbreak"), handset::kRegBadText);
}

// Writes a registry, reads the text and writes it again; equal texts show that nothing was lost or
// reordered on the way. Quotes and backslashes in a name and a text, characters beyond ASCII and
// the largest dword are added because they are the likeliest to suffer.
TEST(HandsetRegistry, WritingAndReadingBackGivesTheSameRegistry) {
  Registry first;
  std::string error;
  ASSERT_TRUE(Registry::Parse(kSample, "sample.reg", first, error)) << error;
  first.SetString(HKCU, u"Software\\Unicode", u"Name \"q\"", u"\u00e9t\u00e9 \\ \u6f22\u5b57");
  first.SetDword(HKCU, u"Software\\Unicode", u"Max", 0xFFFFFFFF);
  std::string written = first.ToRegText();
  Registry second;
  ASSERT_TRUE(Registry::Parse(written, "written.reg", second, error)) << error << "\n" << written;
  EXPECT_EQ(second.ToRegText(), written);
  WString text;
  EXPECT_EQ(second.GetString(HKCU, u"Software\\Unicode", u"name \"Q\"", text), handset::kRegOk);
  EXPECT_EQ(text, u"\u00e9t\u00e9 \\ \u6f22\u5b57");
  EXPECT_NE(written.find("[HKEY_CURRENT_USER\\Software\\Empty]"), std::string::npos) << "an empty key is kept";
}

// The same sample as above in UTF-16 must give the same number, so the encoding is recognized from
// the text itself; Parse is not told about it.
TEST(HandsetRegistry, ReadsUtf16TextWithItsByteOrderMark) {
  std::string utf16 = Utf16(kSample);
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(utf16, "utf16.reg", r, error)) << error;
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
  EXPECT_EQ(dw, 42u);
}

TEST(HandsetRegistry, BadLinesAreReportedWithFileAndLineAndNothingIsLoaded) {
  const std::string header = "Windows Registry Editor Version 5.00\n";
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      {"REGEDIT5\n", "bad.reg:1: expected the header"},                           // another format
      {"", "bad.reg:1: expected the header"},                                     // empty file
      {header + "\"A\"=dword:1\n", "bad.reg:2: a value comes before any [key]"},  // no key yet
      {header + "[HKEY_NOWHERE\\X]\n", "bad.reg:2: unknown root key 'HKEY_NOWHERE'"},
      {header + "[HKLM\\X]\n", "bad.reg:2: unknown root key 'HKLM'"},  // short names are ours, not the format's
      {header + "[HKEY_CURRENT_USER\\X\n", "bad.reg:2: a key line must end with ']'"},
      {header + "[-HKEY_CURRENT_USER]\n", "bad.reg:2: a root key cannot be deleted"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=-1\n", "bad.reg:3: expected \"text\", dword:, hex:"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=str:01,02\n", "bad.reg:3: expected \"text\", dword:, hex:"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=dword:123456789\n", "bad.reg:3: a dword needs 1 to 8"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=dword:12g4\n", "bad.reg:3: a dword needs 1 to 8"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=\"open\n", "bad.reg:3: a quoted text is not closed"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=\"a\\nb\"\n", "bad.reg:3: only \\\\ and \\\" may follow"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=\"t\" x\n", "bad.reg:3: text after the closing quote"},
      {header + "[HKEY_CURRENT_USER\\X]\nA=dword:1\n", "bad.reg:3: expected \"name\"=value"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\" dword:1\n", "bad.reg:3: expected '=' after the value name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Each expected message carries the file name and the line before the reason, so a row fails
    // if the right reason is given for the wrong line.
    ExpectRefused(row.text, row.error);
  }
}

TEST(HandsetRegistry, TheValuesOfAKeyAreThoseOfTheTextWithChangesAppliedThenNewOnesInTheirOrder) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\List]\r\n"
      "\"B\"=dword:00000001\r\n"
      "\"A\"=\"first\"\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
      "\"X\"=dword:00000009\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\List]\r\n"
      "\"a\"=\"again\"\r\n";  // a later line of A, in a second block of the key
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(text, "list.reg", r, error)) << error;
  // Z is added before C and must be listed before it: new values come in the order they were set,
  // not by name. The change of B between them does not move B from its place at the front.
  r.SetDword(HKLM, u"Software\\List", u"Z", 3);
  r.SetDword(HKLM, u"software\\list", u"b", 2);  // a change of B, in place
  r.SetString(HKLM, u"Software\\List", u"C", u"new");
  std::vector<std::string> seen;
  // The path is given with a backslash at both ends, which must not matter. In the result A
  // appears as "a", because the later line of the text replaces the earlier one together with its
  // spelling, while setting "b" from code leaves "B" as it was.
  for (const Registry::Value& v : r.Values(HKLM, u"\\Software\\List\\"))
    seen.push_back(ceplat::ToUtf8(v.name) + "=" +
                   (v.type == Registry::Type::Dword ? std::to_string(v.dword) : ceplat::ToUtf8(v.text)));
  EXPECT_EQ(seen, (std::vector<std::string>{"B=2", "a=again", "Z=3", "C=new"}));
  EXPECT_TRUE(r.Values(HKLM, u"Software\\Missing").empty());
  EXPECT_TRUE(r.Values(HKCU, u"Software\\List").empty()) << "another root";
}

TEST(HandsetRegistry, TheKeysComeInTheTextsOrderWithTheirFirstSpellingAndNewOnesLast) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\List]\r\n"
      "\"B\"=dword:00000001\r\n"
      "[hkey_current_user\\Software\\Empty]\r\n"
      "[HKEY_LOCAL_MACHINE\\software\\LIST]\r\n"  // a second block of the first key
      "\"A\"=\"a\"\r\n";
  // The same document is loaded in both encodings, each into a new registry, and has to list the
  // same keys in the same order.
  for (const std::string& encoding : {std::string("UTF-8"), std::string("UTF-16LE")}) {
    SCOPED_TRACE(encoding);
    Registry r;
    std::string error;
    ASSERT_TRUE(Registry::Parse(encoding == "UTF-8" ? text : Utf16(text), "keys.reg", r, error)) << error;
    r.SetDword(HKLM, u"Software\\List", u"B", 2);
    r.SetString(HKCU, u"Software\\New", u"N", u"n");
    std::vector<std::string> seen;
    for (const Registry::KeyValues& key : r.Keys()) {
      // These registries hold only the two roots, so whatever is not HKLM is printed as HKCU.
      std::string line = std::string(key.hKey == HKLM ? "HKLM" : "HKCU") + "\\" + ceplat::ToUtf8(key.path) + ":";
      for (const Registry::Value& v : key.values)
        line += " " + ceplat::ToUtf8(v.name) + "=" +
                (v.type == Registry::Type::Dword ? std::to_string(v.dword) : ceplat::ToUtf8(v.text));
      seen.push_back(line);
    }
    // A, from the second block, is listed under the first List key, whose spelling is kept. The
    // empty key has a line without values, and the key made by code comes last.
    EXPECT_EQ(seen, (std::vector<std::string>{"HKLM\\Software\\List: B=2 A=a",
                                              "HKCU\\Software\\Empty:", "HKCU\\Software\\New: N=n"}));
  }
}

TEST(HandsetRegistry, AReplacedTextIsSavedWholeInTheProfilesEncodingThenChangesMergeAgain) {
  std::string utf16 = Utf16(kSample);
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(utf16, "phone.reg", r, error)) << error;
  r.SetDword(HKCU, u"Software\\Lost", u"Gone", 1);  // replaced before it was saved
  const std::string fresh =
      "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\Software\\New]\r\n\"Only\"=dword:00000005\r\n";
  Registry replacement;
  ASSERT_TRUE(Registry::Parse(fresh, "replacement", replacement, error)) << error;
  r.Replace(replacement);
  // The replacement counts as one unsaved change. The value set just before was dropped with the
  // old content and is not counted beside it.
  EXPECT_EQ(r.UnsavedCount(), 1u);
  EXPECT_EQ(r.ToUtf8Text(), fresh);
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\Lost", u"Gone", dw), handset::kRegNotFound);

  // The file on disk meanwhile: the replacement is written in its place, not
  // merged into it, and in UTF-16 as the profile was.
  Registry onDisk;
  ASSERT_TRUE(Registry::Parse(utf16, "phone.reg", onDisk, error)) << error;
  uint64_t mark = 0;
  std::string written;
  // The file on disk still holds the sample. None of its values may appear in the result, which
  // the comparison with the fresh text below proves.
  ASSERT_TRUE(r.Rebase(&onDisk, mark, written, error)) << error;
  // FF FE is the byte order mark of little-endian UTF-16. ToUtf8Text above gave the same content
  // in UTF-8, so the profile's encoding matters only for the text meant for the file.
  ASSERT_EQ(written.substr(0, 2), "\xFF\xFE");
  Registry back;
  ASSERT_TRUE(Registry::Parse(written, "written.reg", back, error)) << error;
  EXPECT_EQ(back.ToUtf8Text(), fresh);
  // The mark that went through Rebase tells which changes the written text contains; settling them
  // brings the count back to 0, and later changes are merged again instead of replacing the file.
  r.MarkSaved(mark);
  EXPECT_EQ(r.UnsavedCount(), 0u);

  // Once saved, the next change merges into the file as it then is.
  r.SetDword(HKCU, u"Software\\New", u"Later", 6);
  Registry other;
  ASSERT_TRUE(Registry::Parse(written, "phone.reg", other, error)) << error;
  other.SetDword(HKLM, u"Software\\ByAnother", u"V", 7);
  Registry otherOnDisk;
  // Written out and parsed again, so that the other writer's value stands in a freshly loaded file
  // and is not a pending change of that registry.
  ASSERT_TRUE(Registry::Parse(other.ToRegText(), "phone.reg", otherOnDisk, error)) << error;
  Registry merged;
  std::string rebased;
  ASSERT_TRUE(r.Rebase(&otherOnDisk, mark, rebased, error)) << error;
  ASSERT_TRUE(Registry::Parse(rebased, "merged.reg", merged, error)) << error;
  EXPECT_EQ(merged.GetDword(HKLM, u"Software\\ByAnother", u"V", dw), handset::kRegOk) << "another's save was lost";
  EXPECT_EQ(merged.GetDword(HKCU, u"Software\\New", u"Later", dw), handset::kRegOk);
  EXPECT_EQ(dw, 6u);
}

// Lookups are remembered by the texts as given; whatever changes the
// registry between two identical lookups must show in the second.
TEST(HandsetRegistry, ARepeatedLookupSeesEveryChangeMadeSinceTheLastOne) {
  struct Row {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything; each gets
    // the registry to change as its argument.
    void (*change)(Registry& r);
    DWORD expectedError;
    // Rows that expect an error expect 0 here, because dw is set to 0 before the second lookup and
    // a failed one must leave it so.
    DWORD expected;
  } rows[] = {
      {"nothing changed", [](Registry&) {}, handset::kRegOk, 42},
      {"the value set", [](Registry& r) { r.SetDword(HKLM, u"Software\\Test", u"Number", 7); }, handset::kRegOk, 7},
      {"set under another spelling", [](Registry& r) { r.SetDword(HKLM, u"\\SOFTWARE\\test\\", u"NUMBER", 8); },
       handset::kRegOk, 8},
      {"made a text", [](Registry& r) { r.SetString(HKLM, u"Software\\Test", u"Number", u"x"); },
       handset::kRegTypeMismatch, 0},
      {"another document loaded",
       [](Registry& r) {
         std::string error;
         // Within a lambda a failed ASSERT only leaves the lambda; the test goes on to the second
         // lookup and reports there as well.
         ASSERT_TRUE(
             Registry::Parse("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
                             "\"Number\"=dword:00000009\r\n",
                             "other.reg", r, error))
             << error;
       },
       handset::kRegOk, 9},
      {"replaced by an empty registry", [](Registry& r) { r = Registry(); }, handset::kRegNotFound, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Registry r;
    std::string error;
    ASSERT_TRUE(Registry::Parse(kSample, "sample.reg", r, error)) << error;
    DWORD dw = 0;
    // This first lookup makes the registry remember the answer. The one after the change must use
    // exactly the same texts, or it would not test the remembered one.
    ASSERT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
    row.change(r);
    dw = 0;
    EXPECT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), row.expectedError);
    EXPECT_EQ(dw, row.expected);
  }
  // A value missing at the first lookup is found once it is set.
  Registry r;
  // Being absent can be remembered too, so the first lookup must really fail before the value is
  // set, and both GetDword and HasValue must then find it.
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\New", u"Later", dw), handset::kRegNotFound);
  EXPECT_FALSE(r.HasValue(HKCU, u"Software\\New", u"Later"));
  r.SetDword(HKCU, u"Software\\New", u"Later", 3);
  EXPECT_TRUE(r.HasValue(HKCU, u"Software\\New", u"Later"));
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\New", u"Later", dw), handset::kRegOk);
  EXPECT_EQ(dw, 3u);
}

// A thread keeps its own last number reads; a change made by another thread,
// or another registry made where one was, must show in its next read.
TEST(HandsetRegistry, AThreadsRememberedReadsGiveWayToOtherThreadsAndToANewRegistry) {
  Registry r;
  ASSERT_EQ(r.SetDword(HKLM, u"Software\\Test", u"Number", 1), handset::kRegOk);
  DWORD dw = 0;
  ASSERT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
  std::thread other([&] { r.SetDword(HKLM, u"Software\\Test", u"Number", 2); });
  // Joined before the next read, so the two threads never touch the registry at once. What is
  // tested is the reading thread's own memory, not concurrent access.
  other.join();
  EXPECT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
  EXPECT_EQ(dw, 2u) << "the other thread's change";

  // An optional builds its object inside its own storage, so emplace after reset puts the new
  // registry at the same address as the old one. With one change made in each, neither the address
  // nor the number of changes can tell them apart, and a remembered 3 would be wrong.
  std::optional<Registry> place;
  place.emplace();
  place->SetDword(HKLM, u"Software\\Test", u"Number", 3);
  ASSERT_EQ(place->GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
  place.reset();
  place.emplace();
  // As many changes as the first had when it was read.
  place->SetDword(HKLM, u"Software\\Other", u"Number", 0);
  EXPECT_EQ(place->GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegNotFound)
      << "a new registry in the same place";
}

}  // namespace

namespace {

// A key's table of values is made when a value of it is first looked for,
// and registries that share a loaded text share its tables: threads looking
// into copies at once each find every value (a race here is what the
// thread sanitizer's build looks for).
TEST(HandsetRegistry, CopiesSharingALoadedTextFindItsValuesFromManyThreadsAtOnce) {
  // Eight keys of 200 values each, where every number is the last digit of its name: V17 holds 7.
  // One digit reads the same in decimal and in the hexadecimal of a dword.
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (int k = 0; k < 8; ++k) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\K" + std::to_string(k) + "]\r\n";
    for (int v = 0; v < 200; ++v) text += "\"V" + std::to_string(v) + "\"=dword:" + std::to_string(v % 10) + "\r\n";
  }
  Registry loaded;
  std::string error;
  ASSERT_TRUE(Registry::Parse(text, "shared.reg", loaded, error)) << error;
  // Copied before any lookup, so the tables of the shared text are still to be made when the
  // threads start.
  std::vector<Registry> copies(4, loaded);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Eight threads use four copies, so threads 0 and 4 read the very same object, while the
      // others meet only through the shared text.
      Registry& r = copies[t % copies.size()];
      for (int k = 0; k < 8; ++k) {
        // Each thread begins at a different key and wraps round: thread 3 visits K3 to K7, then K0
        // to K2. First lookups in a key therefore come from different threads.
        WString key = u"Software\\K" + WString(1, static_cast<char16_t>(u'0' + (k + t) % 8));
        for (int v = 0; v < 200; v += 7) {
          // 99 is not a number in the text, so a lookup that reports success without writing its
          // result is counted as wrong.
          DWORD dw = 99;
          std::string name = "V" + std::to_string(v);
          if (r.GetDword(HKLM, key, WString(name.begin(), name.end()), dw) != handset::kRegOk ||
              dw != static_cast<DWORD>(v % 10))
            ++wrong;
        }
      }
    });
  }
  // The threads use the copies and the counter by reference, so all of them must end before the
  // count is read and those objects go away.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
