// Profile text is Unicode exactly: every byte sequence that is not valid
// UTF-8 (or, after its mark, valid UTF-16LE) is refused with the line and the
// byte offset where it starts, and nothing is loaded.
#include <gtest/gtest.h>

#include "ceplatform_ext.h"
#include "registry.h"

using handset::Registry;

namespace {

constexpr DWORD HKCU = 0x80000001;

// UTF-16LE bytes, mark included, for ASCII text with some raw units spliced
// in where `units` says (each unit replaces one '#').
std::string Utf16(const std::string& ascii, const std::vector<uint16_t>& units = {}) {
  std::string out = "\xFF\xFE";
  size_t next = 0;
  for (char ch : ascii) {
    uint16_t u = static_cast<unsigned char>(ch);
    if (ch == '#' && next < units.size()) u = units[next++];
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

const std::string kHead = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Demo]\n";

TEST(ProfileText, EveryMalformedEncodingIsRefusedWithItsLineAndOffset) {
  const size_t at = kHead.size();  // the first byte of line 3
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } rows[] = {
      {"Latin-1", kHead + "\"Gr\xFC\xDF" "e\"=\"M\xFCller\"\n",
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
    Registry r;
    r.SetDword(HKCU, u"Kept", u"Value", 7);
    std::string error;
    EXPECT_FALSE(Registry::Parse(row.bytes, "bad.reg", r, error));
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    DWORD dw = 0;
    EXPECT_EQ(r.GetDword(HKCU, u"Kept", u"Value", dw), handset::kRegOk) << "the registry was changed";
  }
}

TEST(ProfileText, ValidTextOfEveryPlaneLoads) {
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
  ASSERT_TRUE(Registry::Parse(Utf16(kHead + "\"A\"=\"##\"\n", {0xD83D, 0xDE00}), "wide.reg", wide, error)) << error;
  handset::WString value;
  ASSERT_EQ(wide.GetString(HKCU, u"Software\\Demo", u"A", value), handset::kRegOk);
  EXPECT_EQ(value, u"\U0001F600");
}

TEST(ProfileText, AValueThatTheFileCouldNotHoldIsRefused) {
  Registry r;
  EXPECT_EQ(r.SetString(HKCU, u"K", u"V", std::u16string(1, u'\xD800')), handset::kRegBadText);
  EXPECT_EQ(r.SetString(HKCU, u"K", std::u16string(u"a") + u'\xDC00', u"v"), handset::kRegBadText);
  EXPECT_EQ(r.SetString(HKCU, u"K", u"V", u"\U0001F600"), handset::kRegOk);
}

}  // namespace
