// The simulated handset's registry and its .reg reader and writer.
#include <gtest/gtest.h>

#include "ceplatform_ext.h"
#include "registry.h"

using handset::Registry;
using handset::WString;

namespace {

constexpr DWORD HKLM = 0x80000002;
constexpr DWORD HKCU = 0x80000001;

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
  EXPECT_EQ(r.GetString(HKLM, u"Software\\Test", u"", text), handset::kRegOk);
  EXPECT_EQ(ceplat::ToUtf8(text), "default");
  EXPECT_FALSE(r.Dirty()) << "a freshly loaded registry has no changes";
}

TEST(HandsetRegistry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  Registry r;
  r.SetDword(HKLM, u"Software\\Mixed", u"Value", 1);
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKLM, u"SOFTWARE\\mixed\\", u"VALUE", dw), handset::kRegOk);
  r.SetDword(HKLM, u"software\\MIXED", u"value", 2);
  std::string text = r.ToRegText();
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Mixed]\r\n\"Value\"=dword:00000002"), std::string::npos) << text;
}

TEST(HandsetRegistry, ReportsMissingValuesTypeMismatchesAndBadRoots) {
  Registry r;
  r.SetString(HKCU, u"K", u"S", u"text");
  DWORD dw = 0;
  WString text;
  EXPECT_EQ(r.GetDword(HKCU, u"K", u"Nope", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"Nope", u"S", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"K", u"S", dw), handset::kRegTypeMismatch);
  EXPECT_EQ(r.GetString(0x80000004, u"K", u"S", text), handset::kRegBadRoot);
  EXPECT_EQ(r.SetString(HKCU, u"K", u"S", u"line\nbreak"), handset::kRegBadText);
}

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

TEST(HandsetRegistry, ReadsUtf16TextWithItsByteOrderMark) {
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string(kSample)) {
    utf16.push_back(ch);
    utf16.push_back('\0');
  }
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
      {"REGEDIT4\n", "bad.reg:1: expected the header"},                          // another format
      {"", "bad.reg:1: expected the header"},                                    // empty file
      {header + "\"A\"=dword:1\n", "bad.reg:2: a value comes before any [key]"},  // no key yet
      {header + "[HKEY_NOWHERE\\X]\n", "bad.reg:2: unknown root key 'HKEY_NOWHERE'"},
      {header + "[HKLM\\X]\n", "bad.reg:2: unknown root key 'HKLM'"},              // short names are ours, not the format's
      {header + "[HKEY_CURRENT_USER\\X\n", "bad.reg:2: a key line must end with ']'"},
      {header + "[-HKEY_CURRENT_USER\\X]\n", "bad.reg:2: deleting keys is not supported"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=-\n", "bad.reg:3: deleting values is not supported"},
      {header + "[HKEY_CURRENT_USER\\X]\n\"A\"=hex:01,02\n", "bad.reg:3: only dword and string values"},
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
    Registry r;
    r.SetDword(HKCU, u"Kept", u"Value", 7);
    std::string error;
    EXPECT_FALSE(Registry::Parse(row.text, "bad.reg", r, error));
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    DWORD dw = 0;
    EXPECT_EQ(r.GetDword(HKCU, u"Kept", u"Value", dw), handset::kRegOk) << "the registry was changed";
    EXPECT_EQ(dw, 7u);
  }
}

// Lookups are remembered by the texts as given; whatever changes the
// registry between two identical lookups must show in the second.
TEST(HandsetRegistry, ARepeatedLookupSeesEveryChangeMadeSinceTheLastOne) {
  struct Row {
    const char* what;
    void (*change)(Registry& r);
    DWORD expectedError;
    DWORD expected;
  } rows[] = {
      {"nothing changed", [](Registry&) {}, handset::kRegOk, 42},
      {"the value set", [](Registry& r) { r.SetDword(HKLM, u"Software\\Test", u"Number", 7); }, handset::kRegOk, 7},
      {"set under another spelling",
       [](Registry& r) { r.SetDword(HKLM, u"\\SOFTWARE\\test\\", u"NUMBER", 8); }, handset::kRegOk, 8},
      {"made a text", [](Registry& r) { r.SetString(HKLM, u"Software\\Test", u"Number", u"x"); },
       handset::kRegTypeMismatch, 0},
      {"another document loaded",
       [](Registry& r) {
         std::string error;
         ASSERT_TRUE(Registry::Parse("Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"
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
    ASSERT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), handset::kRegOk);
    row.change(r);
    dw = 0;
    EXPECT_EQ(r.GetDword(HKLM, u"Software\\Test", u"Number", dw), row.expectedError);
    EXPECT_EQ(dw, row.expected);
  }
  // A value missing at the first lookup is found once it is set.
  Registry r;
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\New", u"Later", dw), handset::kRegNotFound);
  EXPECT_FALSE(r.HasValue(HKCU, u"Software\\New", u"Later"));
  r.SetDword(HKCU, u"Software\\New", u"Later", 3);
  EXPECT_TRUE(r.HasValue(HKCU, u"Software\\New", u"Later"));
  EXPECT_EQ(r.GetDword(HKCU, u"Software\\New", u"Later", dw), handset::kRegOk);
  EXPECT_EQ(dw, 3u);
}

}  // namespace
