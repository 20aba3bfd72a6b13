// A profile is written back as it was read except for what changed:
// comments, blank lines, order, encoding and line ends stay byte for byte;
// and a save applies only this registry's unsaved changes to the profile as
// it is on disk.
#include <gtest/gtest.h>

#include "ceplatform_ext.h"
#include "registry.h"

using handset::Registry;

namespace {

constexpr DWORD HKLM = 0x80000002;
constexpr DWORD HKCU = 0x80000001;

// Comments before the header and between keys, blank lines, values out of
// order, an indented line with a bare LF among CRLF lines, no final line end.
const std::string kProfile =
    "; Profile of the test handset\r\n"
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Zorvane\\Versions]\r\n"
    "\"Radio\"=\"RADIO 1\"\r\n"
    "  \"OS\"=\"OS 7\"\n"
    "; end of versions\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Demo]\r\n"
    "\"Zeta\"=dword:00000001\r\n"
    "\"Alpha\"=dword:00000002";

// A changed value keeps its line's name, indentation and line end; a new one
// follows its key's last value with that line's end; a new key goes last.
const std::string kChanged =
    "; Profile of the test handset\r\n"
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Zorvane\\Versions]\r\n"
    "\"Radio\"=\"RADIO 1\"\r\n"
    "  \"OS\"=\"OS 8\"\n"
    "\"New\"=dword:00000005\n"
    "; end of versions\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Demo]\r\n"
    "\"Zeta\"=dword:00000001\r\n"
    "\"Alpha\"=dword:00000002\r\n"
    "\"Beta\"=dword:00000003\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Fresh]\r\n"
    "@=\"v \\\"q\\\"\"\r\n";

void Change(Registry& r) {
  ASSERT_EQ(r.SetString(HKLM, u"software\\zorvane\\versions", u"os", u"OS 8"), handset::kRegOk);
  ASSERT_EQ(r.SetDword(HKLM, u"Software\\Zorvane\\Versions", u"New", 5), handset::kRegOk);
  ASSERT_EQ(r.SetDword(HKCU, u"Software\\Demo", u"Beta", 3), handset::kRegOk);
  ASSERT_EQ(r.SetString(HKCU, u"Software\\Fresh\\", u"", u"v \"q\""), handset::kRegOk);
}

std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char ch : ascii) {
    out.push_back(ch);
    out.push_back('\0');
  }
  return out;
}

TEST(ProfileDocument, ASaveChangesOnlyTheLinesThatChangedInEveryEncoding) {
  const struct {
    const char* encoding;
    std::string before, after;
  } rows[] = {
      {"UTF-8", kProfile, kChanged},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + kProfile, "\xEF\xBB\xBF" + kChanged},
      {"UTF-16LE", Utf16(kProfile), Utf16(kChanged)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encoding);
    Registry r;
    std::string error;
    ASSERT_TRUE(Registry::Parse(row.before, "test.reg", r, error)) << error;
    EXPECT_EQ(r.ToRegText(), row.before) << "an untouched profile is written back as it was";
    Change(r);
    EXPECT_EQ(r.ToRegText(), row.after);
    DWORD dw = 0;
    EXPECT_EQ(r.GetDword(HKCU, u"Software\\Demo", u"Alpha", dw), handset::kRegOk);
    EXPECT_EQ(dw, 2u);
  }
}

TEST(ProfileDocument, ARepeatedKeyOrValueIsChangedWhereItLastAppears) {
  const std::string before =
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n\n"
      "[HKEY_CURRENT_USER\\Other]\n\"X\"=dword:0\n\n[HKEY_CURRENT_USER\\k]\n\"a\"=dword:2\n; tail\n";
  Registry r;
  std::string error;
  ASSERT_TRUE(Registry::Parse(before, "test.reg", r, error)) << error;
  DWORD dw = 0;
  ASSERT_EQ(r.GetDword(HKCU, u"K", u"A", dw), handset::kRegOk);
  EXPECT_EQ(dw, 2u) << "the later line is the value";
  r.SetDword(HKCU, u"K", u"A", 3);
  r.SetDword(HKCU, u"K", u"B", 4);
  EXPECT_EQ(r.ToRegText(),
            "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n\"A\"=dword:1\n\n"
            "[HKEY_CURRENT_USER\\Other]\n\"X\"=dword:0\n\n[HKEY_CURRENT_USER\\k]\n\"a\"=dword:00000003\n"
            "\"B\"=dword:00000004\n; tail\n");
}

// What a save does: the profile read again, this registry's unsaved changes
// on top.
std::string Save(Registry& r, std::string& disk) {
  Registry onDisk;
  std::string error;
  EXPECT_TRUE(Registry::Parse(disk, "disk.reg", onDisk, error)) << error;
  uint64_t mark = 0;
  EXPECT_TRUE(r.Rebase(&onDisk, mark, disk, error)) << error;
  r.MarkSaved(mark);
  return disk;
}

TEST(ProfileDocument, ASaveKeepsWhatOthersSavedAndTheLaterSaveOfAValueWins) {
  std::string disk = kProfile;
  Registry a, b;
  std::string error;
  ASSERT_TRUE(Registry::Parse(disk, "disk.reg", a, error));
  ASSERT_TRUE(Registry::Parse(disk, "disk.reg", b, error));
  a.SetDword(HKCU, u"Software\\Demo", u"FromA", 1);
  a.SetDword(HKCU, u"Software\\Demo", u"Both", 1);
  b.SetDword(HKCU, u"Software\\Demo", u"FromB", 2);
  b.SetDword(HKCU, u"Software\\Demo", u"Both", 2);
  Save(a, disk);
  Save(b, disk);
  EXPECT_FALSE(a.Dirty());
  // A's saved value is not written again: another save has changed it since.
  a.SetDword(HKCU, u"Software\\Demo", u"Later", 3);
  EXPECT_EQ(a.UnsavedCount(), 1u);
  Save(a, disk);
  Registry result;
  ASSERT_TRUE(Registry::Parse(disk, "disk.reg", result, error));
  for (const auto& [name, value] : std::vector<std::pair<std::u16string, DWORD>>{
           {u"FromA", 1}, {u"FromB", 2}, {u"Both", 2}, {u"Later", 3}, {u"Zeta", 1}}) {
    DWORD dw = 0;
    EXPECT_EQ(result.GetDword(HKCU, u"Software\\Demo", name, dw), handset::kRegOk) << ceplat::ToUtf8(name);
    EXPECT_EQ(dw, value) << ceplat::ToUtf8(name);
  }
  EXPECT_EQ(disk.rfind(kProfile.substr(0, kProfile.rfind("\"Zeta\"")), 0), 0u) << "the start of the file is as it was";
  // A's view is the file's now.
  DWORD both = 0;
  EXPECT_EQ(a.GetDword(HKCU, u"Software\\Demo", u"Both", both), handset::kRegOk);
  EXPECT_EQ(both, 2u);
}

}  // namespace
