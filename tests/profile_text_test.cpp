// Profile text is Unicode exactly: every byte sequence that is not valid
// UTF-8 (or, after its mark, valid UTF-16LE) is refused with the line and the
// byte offset where it starts, and nothing is loaded.
#include <gtest/gtest.h>

#include "ceplatform_ext.h"
#include "registry.h"
#include "registry_support.h"

using handset::Registry;
using testsupport::ExpectRefused;
using testsupport::Utf16;

namespace {

constexpr DWORD HKCU = 0x80000001;

const std::string kHead = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Demo]\n";

TEST(ProfileText, EveryMalformedEncodingIsRefusedWithItsLineAndOffset) {
  // kHead is 37 + 34 bytes long, so this is 71. In a row like "A"="? five characters precede the
  // bad byte, which puts it at 76; in UTF-16 the same place is 2 + 2 * 76 = 154, for the mark and
  // two bytes a unit.
  const size_t at = kHead.size();  // the first byte of line 3
  const struct {
    const char* what;
    // A hex escape swallows each hex digit that follows it, so the first row's literal is split
    // before the e; joined, \xDFe would be read as one escape.
    std::string bytes;
    // ExpectRefused compares this as a prefix, so the message may go on after it.
    std::string error;
  } rows[] = {
      {"Latin-1",
       kHead + "\"Gr\xFC\xDF"
               "e\"=\"M\xFCller\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 3)},
      {"a stray continuation byte", kHead + "\"A\"=\"\x80\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 5)},
      {"an overlong '/'", kHead + "\"A\"=\"\xC0\xAF\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 5)},
      {"an overlong line feed", kHead + "\"A\"=\"x\xC0\x8A\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 6)},
      {"an encoded surrogate", kHead + "\"A\"=\"\xED\xA0\x80\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 5)},
      {"a value above U+10FFFF", kHead + "\"A\"=\"\xF4\x90\x80\x80\"\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 5)},
      {"a sequence cut by the end of the file", kHead + "; \xE2\x82",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(at + 2)},
      {"a bad byte in the header line", "Windows Registry Editor\xA0Version 5.00\n",
       "bad.reg:1: invalid UTF-8 at byte offset 23"},
      {"a bad byte after a UTF-8 mark", "\xEF\xBB\xBF" + kHead + "\xFF\n",
       "bad.reg:3: invalid UTF-8 at byte offset " + std::to_string(3 + at)},
      {"an unpaired high surrogate in UTF-16", Utf16(kHead + "\"A\"=\"#x\"\n", {0xD800}),
       "bad.reg:3: an unpaired UTF-16 surrogate at byte offset " + std::to_string(2 + 2 * (at + 5))},
      {"an unpaired low surrogate in UTF-16", Utf16(kHead + "\"A\"=\"#\"\n", {0xDC00}),
       "bad.reg:3: an unpaired UTF-16 surrogate at byte offset " + std::to_string(2 + 2 * (at + 5))},
      {"two high surrogates in UTF-16", Utf16(kHead + "\"A\"=\"##\"\n", {0xD83D, 0xD83D}),
       "bad.reg:3: an unpaired UTF-16 surrogate at byte offset " + std::to_string(2 + 2 * (at + 5))},
      {"UTF-16 of odd length", Utf16(kHead) + "x", "bad.reg:3: UTF-16 text with an odd number of bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExpectRefused(row.bytes, row.error);
  }
}

TEST(ProfileText, ValidTextOfEveryPlaneLoads) {
  // U+10FFFF is the last code point there is; the next value, F4 90 80 80, is refused in the test
  // above. U+FFFD is valid input in its own right, so a reader cannot take its presence as the
  // sign of a failed conversion.
  const std::string text = kHead + "\"A\"=\"\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD\"\n";
  for (const std::string& bytes : {text, "\xEF\xBB\xBF" + text}) {
    Registry r;
    std::string error;
    ASSERT_TRUE(Registry::Parse(bytes, "good.reg", r, error)) << error;
    handset::WString value;
    ASSERT_EQ(r.GetString(HKCU, u"Software\\Demo", u"A", value), handset::kRegOk);
    EXPECT_EQ(value, u"\u00e9 \u6f22 \U0001F600 \U0010FFFF \uFFFD");
  }
  Registry wide;
  std::string error;
  // The two units combine to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  ASSERT_TRUE(Registry::Parse(Utf16(kHead + "\"A\"=\"##\"\n", {0xD83D, 0xDE00}), "wide.reg", wide, error)) << error;
  handset::WString value;
  ASSERT_EQ(wide.GetString(HKCU, u"Software\\Demo", u"A", value), handset::kRegOk);
  EXPECT_EQ(value, u"\U0001F600");
}

TEST(ProfileText, LongUtf16TextKeepsEveryPairWhereverItFalls) {
  // Pairs at every alignment against any slice the converter works in.
  std::vector<uint16_t> units;
  std::string value;
  for (int i = 0; i < 20001; ++i) {
    // Three turns add a letter and two pairs, five units in all. Five is odd, so the pattern keeps
    // shifting against slices whose size is a power of two. The 20001 turns give 6667 * 5 = 33335
    // units.
    units.push_back(i % 3 == 0 ? 0x41 : 0xD83D);
    if (i % 3 != 0) units.push_back(0xDE00);
    // One '#' for each unit pushed, because Utf16 replaces them one for one; kHead has none, so
    // the first unit lands at the start of the value.
    value += i % 3 == 0 ? "#" : "##";
  }
  std::string bytes = Utf16(kHead + "\"A\"=\"" + value + "\"\n", units);
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(bytes, "long.reg", r, error)) << error;
  handset::WString text;
  ASSERT_EQ(r.GetString(HKCU, u"Software\\Demo", u"A", text), handset::kRegOk);
  EXPECT_EQ(text, handset::WString(units.begin(), units.end()));
  // The round trip is compared byte for byte, so the mark, the header and the line ends count as
  // well as the pairs.
  EXPECT_EQ(r.ToRegText(), bytes);
}

TEST(ProfileText, AValueThatTheFileCouldNotHoldIsRefused) {
  Registry r;
  EXPECT_EQ(r.SetString(HKCU, u"K", u"V", std::u16string(1, u'\xD800')), handset::kRegBadText);
  EXPECT_EQ(r.SetString(HKCU, u"K", std::u16string(u"a") + u'\xDC00', u"v"), handset::kRegBadText);
  // A complete pair is accepted, so the refusals above are about the missing half and not about
  // surrogates as such.
  EXPECT_EQ(r.SetString(HKCU, u"K", u"V", u"\U0001F600"), handset::kRegOk);
}

}  // namespace
