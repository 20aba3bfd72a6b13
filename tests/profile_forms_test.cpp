// Registry files as export tools write them: both headers, every value form
// and type, lines continued with '\', deletions; what the drivers read of
// each type; a change keeping its line's form; and everything else written
// back byte for byte.
#include <gtest/gtest.h>

#include <functional>

#include "ceplatform_ext.h"
#include "registry.h"
#include "registry_support.h"

using handset::Registry;
using handset::WString;
using testsupport::ExpectRefused;
using testsupport::Utf16;
using Type = Registry::Type;

namespace {

// Feeds whole registry files to Registry as byte strings and compares what it writes back, byte
// for byte, with what is expected. Load parses a text; a test then reads typed values, or sets and
// deletes some, and checks ToRegText, often loading the result once more. Bytes and Wide build the
// raw data that GetValue returns and SetValue takes. The merge tests load a second Registry to
// stand for the file on disk and pass it to Rebase, followed by MarkSaved where the save succeeds.
constexpr DWORD HKLM = 0x80000002;
constexpr DWORD HKCU = 0x80000001;

// The tests below quote lines of this export literally and search for them, so a change to the
// export needs the same change in those rows.
const std::string& kExport = testsupport::kEveryFormExport;

// Takes ints so that values above 0x7f and zero bytes can be listed plainly; a string made from a
// C literal would end at its first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A text's bytes as the platform holds them.
std::string Wide(const std::u16string& text) {
  // Low byte first, whatever the byte order of the machine the test runs on.
  std::string out;
  for (char16_t u : text) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  // The terminator is part of the data: u"hi" gives 68 00 69 00 00 00, the same bytes a hex(1)
  // line lists. A multi-string is one Wide for each text and two more zero bytes to close the
  // list.
  return out + std::string(2, '\0');
}

Registry Load(const std::string& bytes) {
  Registry r;
  std::string error;
  // EXPECT, because an ASSERT cannot be used in a function that returns a value. After a failed
  // parse the test therefore goes on with whatever r holds.
  EXPECT_TRUE(Registry::Parse(bytes, "forms.reg", r, error)) << error;
  return r;
}

TEST(ProfileForms, EveryFormLoadsWithItsTypeAndBytesInEveryEncoding) {
  // Number and Big hold the same 0x2a, one stored low byte first and one high byte first, so a
  // mixed-up byte order shows. The empty name is the key's default value, and Other has a type
  // number without an enumerator.
  const struct {
    const char* name;
    Type type;
    std::string data;
  } values[] = {
      {"", Type::String, Wide(u"default")},
      {"Text", Type::String, Wide(u"a \"quoted\" \\ text")},
      {"Number", Type::Dword, Bytes({0x2a, 0, 0, 0})},
      {"Binary", Type::Binary, Bytes({0x01, 0x02, 0xab, 0xcd})},
      {"None", Type::None, ""},
      {"Path", Type::ExpandString, Wide(u"%SystemRoot%\\a")},
      {"Big", Type::DwordBigEndian, Bytes({0, 0, 0, 0x2a})},
      {"List", Type::MultiString, Wide(u"a") + Wide(u"bc") + std::string(2, '\0')},
      {"Quad", Type::Qword, Bytes({0x2a, 0, 0, 0, 0, 0, 0, 0})},
      {"HexText", Type::String, Wide(u"hi")},
      {"HexNumber", Type::Dword, Bytes({7, 0, 0, 0})},
      {"Other", static_cast<Type>(0x1234abcd), Bytes({0xff})},
  };
  // The encoding is that of the file's characters only. A hex list's digits spell the same value
  // bytes in all three files, so one table of values serves them all.
  const struct {
    const char* encoding;
    std::string bytes;
  } files[] = {{"UTF-8", kExport}, {"UTF-8 with its mark", "\xEF\xBB\xBF" + kExport}, {"UTF-16LE", Utf16(kExport)}};
  for (const auto& [encoding, bytes] : files) {
    SCOPED_TRACE(encoding);
    Registry r = Load(bytes);
    // Checked before any read, so it covers the parse alone.
    EXPECT_EQ(r.ToRegText(), bytes) << "an untouched profile is written back as it was";
    for (const auto& v : values) {
      SCOPED_TRACE(v.name);
      Registry::Value got;
      ASSERT_EQ(r.GetValue(HKLM, u"Software\\Forms", ceplat::FromUtf8(v.name), got), handset::kRegOk);
      EXPECT_EQ(got.type, v.type);
      EXPECT_EQ(got.data, v.data);
    }
    // Deleted: a value by its "name"=- line, a key with what is below it.
    Registry::Value got;
    EXPECT_EQ(r.GetValue(HKLM, u"Software\\Forms", u"Gone", got), handset::kRegNotFound);
    EXPECT_EQ(r.GetValue(HKLM, u"Software\\Forms\\Old", u"X", got), handset::kRegNotFound);
    EXPECT_FALSE(r.HasKey(HKLM, u"Software\\Forms\\Old"));
    // Key names are matched without regard to case.
    EXPECT_TRUE(r.HasKey(HKLM, u"SOFTWARE\\forms"));
  }
}

// The drivers' two requests: a string request reads a String or an
// ExpandString (its %...% as written), a dword request a Dword of four
// bytes; every other type is a type mismatch.
TEST(ProfileForms, TheDriversReadTextsAndNumbersAndEveryOtherTypeIsAMismatch) {
  // The text and number columns count only where the error beside them is kRegOk; elsewhere they
  // are fillers.
  const struct {
    const char16_t* name;
    DWORD stringError;
    const char16_t* text;
    DWORD dwordError;
    DWORD number;
  } rows[] = {
      {u"", handset::kRegOk, u"default", handset::kRegTypeMismatch, 0},
      {u"Text", handset::kRegOk, u"a \"quoted\" \\ text", handset::kRegTypeMismatch, 0},
      {u"HexText", handset::kRegOk, u"hi", handset::kRegTypeMismatch, 0},
      {u"Path", handset::kRegOk, u"%SystemRoot%\\a", handset::kRegTypeMismatch, 0},
      {u"Number", handset::kRegTypeMismatch, u"", handset::kRegOk, 42},
      {u"HexNumber", handset::kRegTypeMismatch, u"", handset::kRegOk, 7},
      {u"Big", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"Quad", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"Binary", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"List", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"None", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"Other", handset::kRegTypeMismatch, u"", handset::kRegTypeMismatch, 0},
      {u"Gone", handset::kRegNotFound, u"", handset::kRegNotFound, 0},
  };
  Registry r = Load(kExport);
  for (const auto& row : rows) {
    SCOPED_TRACE(ceplat::ToUtf8(row.name));
    // These two starting values show whether a failed read leaves its output alone: the checks
    // below expect them back after a mismatch or a value not found.
    WString text = u"untouched";
    DWORD number = 0xDEAD;
    EXPECT_EQ(r.GetString(HKLM, u"Software\\Forms", row.name, text), row.stringError);
    EXPECT_EQ(text, row.stringError == handset::kRegOk ? WString(row.text) : WString(u"untouched"));
    // Big is a mismatch although it holds 42 too, because the request looks at the type and does
    // not convert.
    EXPECT_EQ(r.GetDword(HKLM, u"Software\\Forms", row.name, number), row.dwordError);
    EXPECT_EQ(number, row.dwordError == handset::kRegOk ? row.number : 0xDEADu);
  }
  EXPECT_FALSE(r.Dirty()) << "a read changes nothing";
}

// A change keeps its line and, where the value allows, its form: its
// prefix as written, its digits' case, a byte list wrapped as export tools
// wrap one; a value of another type takes the form the format writes it in.
TEST(ProfileForms, AChangedValueKeepsItsLinesFormWhereItCan) {
  // A list breaks before its line, with the backslash, would pass 80 characters. The first line
  // has 14 characters of prefix and 21 bytes of three characters each, 78 with the backslash; the
  // next has two blanks and 25 bytes, 78 again. With the last 14 that makes 60 bytes, or 29
  // characters and the terminator in UTF-16.
  const std::string wrappedPath =
      "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
      "  00,25,00,5c,00,73,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,64,00,\\\r\n"
      "  72,00,69,00,76,00,65,00,72,00,73,00,00,00\r\n";
  const struct {
    const char* what;
    std::function<DWORD(Registry&)> change;
    // Each before text must occur in the export exactly as quoted. The after text is empty where
    // the lines are to disappear.
    std::string before, after;  // the lines it changes, as they were and as they are
  } rows[] = {
      {"a text set through the drivers",
       [](Registry& r) { return r.SetString(HKLM, u"Software\\Forms", u"text", u"new"); },
       "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\r\n", "\"Text\"=\"new\"\r\n"},
      {"a number keeps its digits' case",
       [](Registry& r) { return r.SetDword(HKLM, u"Software\\Forms", u"Number", 0xbeef); },
       "\"Number\"=dword:0000002A\r\n", "\"Number\"=dword:0000BEEF\r\n"},
      {"an expandable text stays hex(2), wrapped as it was",
       [](Registry& r) { return r.SetString(HKLM, u"Software\\Forms", u"Path", u"%SystemRoot%\\system32\\drivers"); },
       "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
       "  00,25,00,5c,00,61,00,00,00\r\n",
       wrappedPath},
      {"a number written as hex(4) stays hex(4)",
       [](Registry& r) { return r.SetDword(HKLM, u"Software\\Forms", u"HexNumber", 9); },
       "\"HexNumber\"=hex(4):07,00,00,00\r\n", "\"HexNumber\"=hex(4):09,00,00,00\r\n"},
      {"a text written as hex(1) stays hex(1)",
       [](Registry& r) { return r.SetString(HKLM, u"Software\\Forms", u"HexText", u"yo"); },
       "\"HexText\"=hex(1):68,00,69,00,00,00\r\n", "\"HexText\"=hex(1):79,00,6f,00,00,00\r\n"},
      {"binary keeps its uppercase digits",
       [](Registry& r) {
         // The old list mixes ab with CD, and the new digits come out in upper case: FE,0A.
         return r.SetValue(HKLM, u"Software\\Forms", u"Binary", Type::Binary, Bytes({0xfe, 0x0a}));
       },
       "\"Binary\"=hex:01,02,ab,CD\r\n", "\"Binary\"=hex:FE,0A\r\n"},
      {"a type number stays as written",
       [](Registry& r) {
         // A type without a name can be set by its number, and the parentheses keep the digits the
         // file had.
         return r.SetValue(HKLM, u"Software\\Forms", u"Other", static_cast<Type>(0x1234abcd), Bytes({1, 2}));
       },
       "\"Other\"=hex(1234abcd):ff\r\n", "\"Other\"=hex(1234abcd):01,02\r\n"},
      {"a binary value set as text becomes a quoted line",
       [](Registry& r) { return r.SetString(HKLM, u"Software\\Forms", u"Binary", u"t"); },
       "\"Binary\"=hex:01,02,ab,CD\r\n", "\"Binary\"=\"t\"\r\n"},
      {"a quoted text set as a multi-string becomes hex(7)",
       [](Registry& r) {
         // Quotes can hold only a plain string, so the line changes its form with the type: 78,00
         // for the x, 00,00 to end it and 00,00 to end the list.
         return r.SetValue(HKLM, u"Software\\Forms", u"Text", Type::MultiString, Wide(u"x") + std::string(2, '\0'));
       },
       "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\r\n", "\"Text\"=hex(7):78,00,00,00,00,00\r\n"},
      {"a text with a line end cannot be quoted: hex(1)",
       [](Registry& r) { return r.SetValue(HKLM, u"Software\\Forms", u"Text", Type::String, Wide(u"a\nb")); },
       "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\r\n", "\"Text\"=hex(1):61,00,0a,00,62,00,00,00\r\n"},
      {"a deleted value set again takes its deletion's line",
       [](Registry& r) { return r.SetDword(HKLM, u"Software\\Forms", u"GONE", 5); }, "\"Gone\"=-\r\n",
       "\"Gone\"=dword:00000005\r\n"},
      {"a deleted value's lines go, continued ones too",
       [](Registry& r) { return r.DeleteValue(HKLM, u"Software\\Forms", u"List"); },
       "\"List\"=hex(7):61,00,00,00,62,00,\\\r\n  63,00,00,00,00,00\r\n", ""},
      {"a value deleted from the file is deleted at every line",
       [](Registry& r) {
         // The set first takes over the deletion's line, leaving two lines that give Gone a value.
         // Deleting must remove both; if the earlier one stayed, the next load would bring back 1.
         r.SetDword(HKLM, u"Software\\Forms", u"Gone", 5);
         return r.DeleteValue(HKLM, u"Software\\Forms", u"Gone");
       },
       "\"Gone\"=dword:00000001\r\n\"Gone\"=-\r\n", ""},
  };
  for (const std::string& encoding : {std::string("UTF-8"), std::string("UTF-16LE")}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(encoding + ": " + row.what);
      // Loaded afresh for each row, so no row sees another's change.
      Registry r = Load(encoding == "UTF-8" ? kExport : Utf16(kExport));
      ASSERT_EQ(row.change(r), handset::kRegOk);
      std::string expected = kExport;
      size_t at = expected.find(row.before);
      ASSERT_NE(at, std::string::npos);
      // Only the quoted lines are replaced in the expected text, so the comparison below also
      // proves that the rest of the file kept its bytes.
      expected.replace(at, row.before.size(), row.after);
      EXPECT_EQ(r.ToRegText(), encoding == "UTF-8" ? expected : Utf16(expected));
      // What was written reads back as what was set.
      Registry back = Load(r.ToRegText());
      // Reading the result must reproduce it exactly, which fails if a written line parses
      // differently or not at all.
      EXPECT_EQ(back.ToRegText(), r.ToRegText());
      // Catches a value that was dropped or doubled on the way through the file.
      EXPECT_EQ(back.Values(HKLM, u"Software\\Forms").size(), r.Values(HKLM, u"Software\\Forms").size());
    }
  }
}

TEST(ProfileForms, ADeletedKeyTakesItsBlocksAndThoseBelowItWithItButNoSibling) {
  // The key appears twice, as B and as b, with a key below it and a neighbour, BC, whose name
  // merely begins with the same letters.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "\n"
      "[HKEY_CURRENT_USER\\A\\B]\n"
      "\"V\"=dword:00000001\n"
      "; a comment under the key\n"
      "\"W\"=dword:00000002\n"
      "\n"
      "[HKEY_CURRENT_USER\\A\\BC]\n"
      "\"V\"=dword:00000003\n"
      "\n"
      "[HKEY_CURRENT_USER\\A\\B\\C]\n"
      "\"V\"=dword:00000004\n"
      "\n"
      "[HKEY_CURRENT_USER\\A\\b]\n"
      "\"X\"=dword:00000005\n";
  Registry r = Load(text);
  // Matches whole path components without regard to case: A\B, A\b and A\B\C go, while A\BC stays.
  // Comparing bare prefixes would take BC as well.
  EXPECT_EQ(r.DeleteKey(HKCU, u"a\\b"), handset::kRegOk);
  // The comment between B's values goes with its block, but the blank lines between blocks stay,
  // which is why two stand together on each side of BC.
  EXPECT_EQ(r.ToRegText(),
            "Windows Registry Editor Version 5.00\n"
            "\n"
            "\n"
            "[HKEY_CURRENT_USER\\A\\BC]\n"
            "\"V\"=dword:00000003\n"
            "\n"
            "\n");
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(HKCU, u"A\\B\\C", u"V", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"A\\BC", u"V", dw), handset::kRegOk);
  // The deletion takes effect in the registry at once, before a save.
  EXPECT_EQ(r.DeleteKey(HKCU, u"A\\B"), handset::kRegNotFound) << "deleted already";
  EXPECT_EQ(r.DeleteKey(HKCU, u"Nowhere"), handset::kRegNotFound);
  // A path of nothing but a separator names the root itself, which cannot be deleted.
  EXPECT_EQ(r.DeleteKey(HKCU, u"\\"), handset::kRegAccessDenied) << "a root";
  EXPECT_EQ(r.DeleteValue(HKCU, u"A\\BC", u"Nope"), handset::kRegNotFound);

  // Set below it again, the key is made anew at the end of the file.
  EXPECT_EQ(r.SetDword(HKCU, u"A\\B\\C", u"New", 6), handset::kRegOk);
  // Making the key again must not bring back the values it had before the deletion.
  EXPECT_EQ(r.GetDword(HKCU, u"A\\B\\C", u"V", dw), handset::kRegNotFound);
  EXPECT_EQ(r.GetDword(HKCU, u"A\\B\\C", u"New", dw), handset::kRegOk);
  EXPECT_TRUE(r.HasKey(HKCU, u"A\\B")) << "a key below it exists";
  std::string written = r.ToRegText();
  // The last blank line in the text stands just before the new block, so the comparison covers
  // everything from there to the end.
  EXPECT_EQ(written.substr(written.rfind("\n\n")), "\n\n[HKEY_CURRENT_USER\\A\\B\\C]\n\"New\"=dword:00000006\n");
  // The deletion counts once although it removed three blocks from the file.
  EXPECT_EQ(r.UnsavedCount(), 2u) << "the key deleted and the value set";

  // A key deleted only where a change made it.
  Registry fresh;
  // No file was loaded and Made itself was never set; it exists only because Made\Here is below
  // it, and it can still be deleted.
  fresh.SetDword(HKCU, u"Made\\Here", u"V", 1);
  EXPECT_EQ(fresh.DeleteKey(HKCU, u"Made"), handset::kRegOk);
  EXPECT_FALSE(fresh.HasKey(HKCU, u"Made"));
  // Nothing of the key remains, not even a deletion line, since there was no file text to remove
  // it from. A registry that starts empty writes the version 5.00 header with a CRLF.
  EXPECT_EQ(fresh.ToRegText(), "Windows Registry Editor Version 5.00\r\n");
}

TEST(ProfileForms, TheFileDeletesInTheOrderItIsRead) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "[HKEY_CURRENT_USER\\K]\r\n"
      "\"Old\"=dword:00000001\r\n"
      "\"Again\"=-\r\n"
      "\"Again\"=\"back\"\r\n"
      "[HKEY_CURRENT_USER\\K\\Sub]\r\n"
      "\"S\"=dword:00000002\r\n"
      "[HKEY_CURRENT_USER\\K2]\r\n"
      "\"Sibling\"=dword:00000004\r\n"
      "[-HKEY_CURRENT_USER\\K]\r\n"
      "[HKEY_CURRENT_USER\\K]\r\n"
      "\"New\"=dword:00000003\r\n"
      "[-HKEY_CURRENT_USER\\Never\\There]\r\n";
  Registry r = Load(text);
  std::vector<std::string> seen;
  for (const Registry::KeyValues& key : r.Keys()) {
    std::string line = ceplat::ToUtf8(key.path) + ":";
    for (const Registry::Value& v : key.values) line += " " + ceplat::ToUtf8(v.name);
    seen.push_back(line);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"K2: Sibling", "K: New"}))
      << "the key made again holds only what came after, and its sibling stays";
  // A value set in the key made again goes in its block, after the deletion.
  r.SetDword(HKCU, u"K", u"Old", 9);
  EXPECT_EQ(r.ToRegText().substr(text.find("\"New\"")),
            "\"New\"=dword:00000003\r\n\"Old\"=dword:00000009\r\n[-HKEY_CURRENT_USER\\Never\\There]\r\n");
}

// A REGEDIT4 file is 8-bit Windows-1252 text, and so are its hex texts.
TEST(ProfileForms, ARegedit4FileIsWindows1252AndKeepsToItsCodePage) {
  const std::string& text = testsupport::kRegedit4Export;
  Registry r = Load(text);
  // Written back in the code page it was read in, not converted to Unicode text.
  EXPECT_EQ(r.ToRegText(), text);
  WString value;
  ASSERT_EQ(r.GetString(HKCU, u"Software\\Caf\u00e9", u"Name", value), handset::kRegOk);
  EXPECT_EQ(value, u"M\u00fcller \u20ac");
  // The key's ASCII letters differ in case from the lookup above and still match.
  ASSERT_EQ(r.GetString(HKCU, u"Software\\CAF\u00e9", u"Path", value), handset::kRegOk);
  EXPECT_EQ(value, u"%TEMP%");
  Registry::Value list;
  ASSERT_EQ(r.GetValue(HKCU, u"Software\\Caf\u00e9", u"List", list), handset::kRegOk);
  // In this kind of file a text's hex list holds one byte for each character. GetValue returns it
  // widened, so callers see the same layout whichever header the file has.
  EXPECT_EQ(list.data, Wide(u"a") + Wide(u"\u00e9") + std::string(2, '\0')) << "the platform's UTF-16 bytes";
  EXPECT_EQ(r.ToUtf8Text().substr(0, 10), "REGEDIT4\r\n");

  // Changes are written in the code page, texts in hex as 8-bit bytes.
  ASSERT_EQ(r.SetString(HKCU, u"Software\\Caf\u00e9", u"Path", u"%WINDIR%\\\u00e9"), handset::kRegOk);
  ASSERT_EQ(r.SetString(HKCU, u"Software\\Caf\u00e9", u"Name", u"\u2122"), handset::kRegOk);
  std::string expected = text;
  expected.replace(expected.find("25,54"), 20, "25,57,49,4e,44,49,52,25,5c,e9,00");
  expected.replace(expected.find("M\xFC"), 8, "\x99");
  EXPECT_EQ(r.ToRegText(), expected);
  // What the code page cannot hold is refused and changes nothing.
  const struct {
    const char* what;
    std::function<DWORD(Registry&)> change;
  } refused[] = {
      {"a text", [](Registry& reg) { return reg.SetString(HKCU, u"Software\\Caf\u00e9", u"Name", u"\u6f22"); }},
      {"a name", [](Registry& reg) { return reg.SetDword(HKCU, u"Software\\Caf\u00e9", u"\u6f22", 1); }},
      {"a key path", [](Registry& reg) { return reg.SetDword(HKCU, u"Software\\\u6f22", u"N", 1); }},
      {"a hex text",
       [](Registry& reg) {
         // Hex digits could spell any bytes, but in this file they stand for code page characters,
         // so the text is refused here as it is between quotes.
         return reg.SetValue(HKCU, u"Software\\Caf\u00e9", u"Path", Type::ExpandString, Wide(u"\u6f22"));
       }},
      {"a text of an odd number of bytes",
       [](Registry& reg) { return reg.SetValue(HKCU, u"Software\\Caf\u00e9", u"Path", Type::String, "abc"); }},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.change(r), handset::kRegBadText);
    // Compared after every row, so a refused change that left part of itself behind is caught at
    // the row that did it.
    EXPECT_EQ(r.ToRegText(), expected);
  }
  // Binary has no code page.
  EXPECT_EQ(r.SetValue(HKCU, u"Software\\Caf\u00e9", u"Raw", Type::Binary, Bytes({0x81, 0x00})), handset::kRegOk);
}

// Windows-1252's bytes 0x80 to 0x9F, the code page's own table written out:
// each byte it defines reads as its character and the character is written
// as that byte; the five it leaves undefined are refused.
TEST(ProfileForms, EachWindows1252ByteFrom0x80To0x9FIsItsCharacterBothWays) {
  const struct {
    int byte;
    char16_t unit;  // 0: undefined
  } rows[] = {
      {0x80, 0x20AC}, {0x81, 0},      {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020},
      {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160}, {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8D, 0},
      {0x8E, 0x017D}, {0x8F, 0},      {0x90, 0},      {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C}, {0x94, 0x201D},
      {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014}, {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
      {0x9C, 0x0153}, {0x9D, 0},      {0x9E, 0x017E}, {0x9F, 0x0178},
  };
  const std::string head = "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << row.byte);
    const std::string file = head + "\"V\"=\"" + static_cast<char>(row.byte) + "\"\r\n";
    if (row.unit == 0) {
      Registry refused;
      std::string error;
      EXPECT_FALSE(Registry::Parse(file, "forms.reg", refused, error));
      continue;
    }
    Registry read = Load(file);
    WString value;
    ASSERT_EQ(read.GetString(HKCU, u"K", u"V", value), handset::kRegOk);
    EXPECT_EQ(value, WString(1, row.unit));
    Registry written = Load(head);
    ASSERT_EQ(written.SetString(HKCU, u"K", u"V", WString(1, row.unit)), handset::kRegOk);
    EXPECT_EQ(written.ToRegText(), file);
  }

  // The no-break space, the first character past them, in a key, a name
  // and a text: saved as byte 0xA0 and found by it again.
  Registry r = Load(head);
  ASSERT_EQ(r.SetString(HKCU, u"K\u00a0L", u"N\u00a0", u"a\u00a0b"), handset::kRegOk);
  const std::string saved = r.ToRegText();
  EXPECT_EQ(saved, head +
                       "\r\n[HKEY_CURRENT_USER\\K\xA0L]\r\n\"N\xA0\"=\"a\xA0"
                       "b\"\r\n");
  Registry back = Load(saved);
  WString value;
  ASSERT_EQ(back.GetString(HKCU, u"K\u00a0L", u"N\u00a0", value), handset::kRegOk);
  EXPECT_EQ(value, u"a\u00a0b");
}

// A REGEDIT4 file is Windows-1252 whatever comments and blank lines come
// before its header.
TEST(ProfileForms, ARegedit4FileAfterCommentsIsStillWindows1252) {
  const std::string body = "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"N\"=\"M\xFCller \x80\"\r\n";
  for (const std::string& before : {std::string(), std::string("; exported by hand\r\n"),
                                    std::string("; one\r\n\r\n  ; two, indented\r\n\t\r\n")}) {
    SCOPED_TRACE(before);
    Registry r = Load(before + body);
    WString value;
    ASSERT_EQ(r.GetString(HKCU, u"K", u"N", value), handset::kRegOk);
    EXPECT_EQ(value, u"M\u00fcller \u20ac");
    EXPECT_EQ(r.ToRegText(), before + body);
  }
}

TEST(ProfileForms, TextThatIsUtf8WhateverItsHeaderSaysIsReadAsUtf8) {
  Registry r;
  std::string error;
  ASSERT_TRUE(
      Registry::ParseUtf8("REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"N\"=\"M\xC3\xBCller\"\r\n", "body", r, error))
      << error;
  WString value;
  ASSERT_EQ(r.GetString(HKCU, u"K", u"N", value), handset::kRegOk);
  EXPECT_EQ(value, u"M\u00fcller");
  EXPECT_EQ(r.ToRegText(), "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"N\"=\"M\xFCller\"\r\n") << "saved as Windows-1252";
  // The text must also fit the code page it would be saved in, even inside a comment. The offset
  // 12 is the 10 bytes of the header line and 2 of the comment's start.
  EXPECT_FALSE(Registry::ParseUtf8("REGEDIT4\r\n; \xE6\xBC\xA2\r\n", "body", r, error));
  EXPECT_EQ(error, "body:2: a REGEDIT4 text holds a character Windows-1252 cannot (U+6F22) at byte offset 12");
  // The same character is accepted under the version 5.00 header, so it is the REGEDIT4 header
  // that rules it out.
  ASSERT_TRUE(Registry::ParseUtf8("Windows Registry Editor Version 5.00\r\n; \xE6\xBC\xA2\r\n", "body", r, error))
      << error;
}

TEST(ProfileForms, MalformedFormsAreRefusedWithTheirLine) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\K]\r\n";
  const std::string old = "REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n";
  // Some rows give only the beginning of the message. The byte offset in the \x81 row is worked
  // out from the text before it: 33 bytes of header and key line and 2 of comment make 35.
  const struct {
    std::string text;
    std::string error;
  } rows[] = {
      {header + "\"A\"=hex:0\r\n", "bad.reg:3: a byte list needs two hexadecimal digits per byte"},
      {header + "\"A\"=hex:001\r\n", "bad.reg:3: a byte list needs two hexadecimal digits per byte"},
      {header + "\"A\"=hex:01,,02\r\n", "bad.reg:3: a byte list needs two hexadecimal digits per byte"},
      {header + "\"A\"=hex:,01\r\n", "bad.reg:3: a byte list needs two hexadecimal digits per byte"},
      {header + "\"A\"=hex:0g\r\n", "bad.reg:3: a byte list needs two hexadecimal digits per byte"},
      {header + "\"A\"=hex:01,02,\r\n", "bad.reg:3: a byte list ends with a comma"},
      {header + "\"A\"=hex:01,\\\r\n\r\n", "bad.reg:4: a byte list ends with a comma"},  // an empty last line
      {header + "\"A\"=hex:01,\\\r\n  zz\r\n", "bad.reg:4: a byte list needs two"},      // the line it is on
      {header + "\"A\"=hex:01\\\r\n  02\r\n", "bad.reg:4: a byte list needs two"},       // 0102: no comma
      {header + "\"A\"=hex:01,\\", "bad.reg:3: the value goes on past the end of the file"},
      {header + "\"A\"=hex():01\r\n", "bad.reg:3: expected \"text\", dword:, hex:, hex(N): or - after '='"},
      {header + "\"A\"=hex(123456789):01\r\n", "bad.reg:3: expected \"text\", dword:, hex:"},  // nine digits
      {header + "\"A\"=hex(2)01\r\n", "bad.reg:3: expected \"text\", dword:, hex:"},
      {header + "\"A\"=dword:1\\\r\n2\r\n", "bad.reg:3: a dword needs 1 to 8 hexadecimal digits"},  // no continuing
      {header + "\"A\"=\"a\x01\"\r\n", "bad.reg:3: a value name or text holds a control character"},
      {header + "\"A\"=- \r\n;\r\n\"B\"=-1\r\n", "bad.reg:5: expected \"text\", dword:, hex:"},
      {header + "[-HKEY_CURRENT_USER\\K]\r\n\"A\"=dword:1\r\n", "bad.reg:4: a value follows a [-key] line"},
      {"Windows Registry Editor Version 5.00\r\n[-HKEY_LOCAL_MACHINE]\r\n", "bad.reg:2: a root key cannot be deleted"},
      {"Windows Registry Editor Version 5.00\r\n[-HKLM\\K]\r\n", "bad.reg:2: unknown root key 'HKLM'"},
      {"\xEF\xBB\xBFREGEDIT4\r\n", "bad.reg:1: a REGEDIT4 file is 8-bit Windows-1252 text, without a byte-order mark"},
      {Utf16("REGEDIT4\r\n"), "bad.reg:1: a REGEDIT4 file is 8-bit Windows-1252 text"},
      {old + "; \x81\r\n",
       "bad.reg:3: a byte Windows-1252 does not define (0x81) at byte offset " + std::to_string(old.size() + 2)},
      {old + "\"A\"=hex(2):41,8d,00\r\n", "bad.reg:3: a text value holds a byte Windows-1252 does not define"},
      {"; REGEDIT4 is no header in a comment\r\nREGEDIT5\r\n", "bad.reg:2: expected the header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ExpectRefused(row.text, row.error);
  }
  // Bytes the code page leaves undefined are a binary value's like any other.
  Registry r = Load(old + "\"A\"=hex:81,8d,00\r\n\"B\"=hex(2):41,00\r\n");
  Registry::Value v;
  ASSERT_EQ(r.GetValue(HKCU, u"K", u"A", v), handset::kRegOk);
  EXPECT_EQ(v.data, Bytes({0x81, 0x8d, 0}));
}

// Byte lists as tools other than the export tools write them: blanks
// around the commas, lines continued anywhere between bytes.
TEST(ProfileForms, ByteListsMayHaveBlanksAndBreakBetweenAnyTwoBytes) {
  // A's second break has no comma before the backslash, but the next line begins with one, so 03
  // and 04 stay apart. With a comma on neither side the two lines would join into 0304 and be
  // refused.
  const std::string text =
      "Windows Registry Editor Version 5.00\n"
      "[HKEY_CURRENT_USER\\K]\n"
      "\"A\"=hex: 01 , 02 ,\\\n"
      "\t03\\   \n"
      "   ,04\n"
      "\"B\"=HEX(B):01,02,03,04,05,06,07,08\n"
      "\"C\"=DWORD:ffffffff\n";
  Registry r = Load(text);
  Registry::Value v;
  ASSERT_EQ(r.GetValue(HKCU, u"K", u"A", v), handset::kRegOk);
  EXPECT_EQ(v.data, Bytes({1, 2, 3, 4}));
  ASSERT_EQ(r.GetValue(HKCU, u"K", u"B", v), handset::kRegOk);
  // The b in hex(b) is the type number 11 in hexadecimal, and neither it nor the prefix depends on
  // case.
  EXPECT_EQ(v.type, Type::Qword);
  DWORD dw = 0;
  ASSERT_EQ(r.GetDword(HKCU, u"K", u"C", dw), handset::kRegOk);
  EXPECT_EQ(dw, 0xFFFFFFFFu);
  // The odd spacing is kept as long as the value is not changed.
  EXPECT_EQ(r.ToRegText(), text);
  r.SetValue(HKCU, u"K", u"A", Type::Binary, Bytes({9}));
  r.SetDword(HKCU, u"K", u"C", 1);
  // A's three lines become one, because a changed list is written anew without the old blanks and
  // breaks. C keeps its upper-case DWORD: prefix, and the untouched B keeps its line whole.
  EXPECT_EQ(r.ToRegText(),
            "Windows Registry Editor Version 5.00\n"
            "[HKEY_CURRENT_USER\\K]\n"
            "\"A\"=hex:09\n"
            "\"B\"=HEX(B):01,02,03,04,05,06,07,08\n"
            "\"C\"=DWORD:00000001\n");
}

TEST(ProfileForms, NewValuesOfEveryTypeGoInTheirKeysAsExportToolsWriteThem) {
  Registry r = Load(kExport);
  // Fifty bytes are enough to need two line breaks.
  std::string long50(50, '\x5a');
  r.SetValue(HKLM, u"Software\\Forms", u"Long", Type::Binary, long50);
  // The key does not exist yet; the first value set in it makes it, and the ones after it join the
  // same block in the order they are set.
  r.SetValue(HKLM, u"Software\\Forms\\New", u"Q", Type::Qword, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  r.SetValue(HKLM, u"Software\\Forms\\New", u"E", Type::ExpandString, Wide(u"%A%"));
  r.SetValue(HKLM, u"Software\\Forms\\New", u"S", Type::String, Wide(u"s"));
  r.SetValue(HKLM, u"Software\\Forms\\New", u"D", Type::Dword, Bytes({1, 0, 0, 0}));
  // Two bytes are too few for a number, yet the data has to be kept as given, so the line cannot
  // take the dword: form and becomes hex(4):01,00.
  r.SetValue(HKLM, u"Software\\Forms\\New", u"Short", Type::Dword, Bytes({1, 0}));
  std::string written = r.ToRegText();
  // Long follows the last line of its key, even though that line is a deletion. The prefix takes
  // 11 characters, leaving room for 22 bytes on the first line; 25 and then 3 follow, 50 in all.
  EXPECT_NE(written.find("\"HexNumber\"=hex(4):07,00,00,00\r\n"
                         "\"Other\"=hex(1234abcd):ff\r\n"
                         "\"Gone\"=dword:00000001\r\n"
                         "\"Gone\"=-\r\n"
                         "\"Long\"=hex:5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,\\\r\n"
                         "  5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,5a,\\\r\n"
                         "  5a,5a,5a\r\n"),
            std::string::npos)
      << written;
  // A new key goes at the end of the file with a blank line before it. Only the plain string and
  // the four-byte number have a form of their own; the others are written as hex with their type
  // number.
  EXPECT_EQ(written.substr(written.find("\r\n[HKEY_LOCAL_MACHINE\\Software\\Forms\\New]")),
            "\r\n[HKEY_LOCAL_MACHINE\\Software\\Forms\\New]\r\n"
            "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
            "\"E\"=hex(2):25,00,41,00,25,00,00,00\r\n"
            "\"S\"=\"s\"\r\n"
            "\"D\"=dword:00000001\r\n"
            "\"Short\"=hex(4):01,00\r\n");
  Registry back = Load(written);
  Registry::Value v;
  ASSERT_EQ(back.GetValue(HKLM, u"Software\\Forms", u"Long", v), handset::kRegOk);
  // The breaks and indentation must vanish again on reading.
  EXPECT_EQ(v.data, long50);
  DWORD dw = 0;
  EXPECT_EQ(back.GetDword(HKLM, u"Software\\Forms\\New", u"Short", dw), handset::kRegTypeMismatch)
      << "a Dword of two bytes is no number the drivers read";
}

TEST(ProfileForms, ValuesAndKeysListEveryTypeWithChangesAndDeletionsApplied) {
  Registry r = Load(kExport);
  r.DeleteValue(HKLM, u"Software\\Forms", u"Binary");
  // Gone is set again and keeps its place in the file, while Added is new and comes last; the
  // expected list depends on that order.
  r.SetValue(HKLM, u"Software\\Forms", u"Gone", Type::Binary, Bytes({1}));
  r.SetValue(HKLM, u"Software\\Forms", u"Added", Type::Qword, Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<std::string> names;
  for (const Registry::Value& v : r.Values(HKLM, u"Software\\Forms")) {
    // TypeName returns null for a number it has no name for, and a null pointer must not be
    // appended to a string.
    const char* type = Registry::TypeName(v.type);
    names.push_back(ceplat::ToUtf8(v.name) + ":" + (type != nullptr ? type : ""));
  }
  const std::vector<std::string> expected = {":REG_SZ",
                                             "Text:REG_SZ",
                                             "Number:REG_DWORD",
                                             "None:REG_NONE",
                                             "Path:REG_EXPAND_SZ",
                                             "Big:REG_DWORD_BIG_ENDIAN",
                                             "List:REG_MULTI_SZ",
                                             "Quad:REG_QWORD",
                                             "HexText:REG_SZ",
                                             "HexNumber:REG_DWORD",
                                             "Gone:REG_BINARY",
                                             "Added:REG_QWORD"};
  // Twelve names are listed below, and the unnamed type makes 13. It is counted here and then
  // removed, so that the list can be compared as it stands.
  EXPECT_EQ(names.size(), expected.size() + 1) << "Other, whose type has no name, too";
  names.erase(std::remove(names.begin(), names.end(), std::string("Other:")), names.end());
  EXPECT_EQ(names, expected);
  std::vector<Registry::KeyValues> keys = r.Keys();
  // The export deletes the key Old, so Forms is the only key left to list.
  ASSERT_EQ(keys.size(), 1u) << "the deleted key is no key";
  EXPECT_EQ(keys[0].values.size(), expected.size() + 1);
  // The named types end at 11, the Qword, so 12 is the first number without a name.
  EXPECT_EQ(Registry::TypeName(static_cast<Type>(12)), nullptr);
  EXPECT_STREQ(Registry::TypeName(Type::ResourceRequirementsList), "REG_RESOURCE_REQUIREMENTS_LIST");
}

// A key line of a root alone ([HKEY_LOCAL_MACHINE]) is a key with the empty
// path, listed like any other.
TEST(ProfileForms, ARootsOwnKeyLineListsWithAnEmptyPath) {
  // The file has no final line end, so the last value must be read without one.
  Registry r = Load("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE]\n\"A\"=dword:00000001");
  std::vector<Registry::KeyValues> keys = r.Keys();
  ASSERT_EQ(keys.size(), 1u);
  // With an empty path, hKey alone tells which root the key is.
  EXPECT_EQ(keys[0].hKey, HKLM);
  EXPECT_EQ(keys[0].path, u"");
  ASSERT_EQ(keys[0].values.size(), 1u);
  EXPECT_EQ(keys[0].values[0].name, u"A");
}

// A save applies the unsaved changes, deletions too, to the profile as it
// is on disk, and a save that keeps its own document (the file as this
// registry last wrote it) ends where the same save from the file would.
TEST(ProfileForms, DeletionsMergeIntoTheFileOnDiskLikeOtherChanges) {
  // The same export is loaded twice, once for each of two processes that started from the same
  // file.
  Registry mine = Load(kExport);
  ASSERT_EQ(mine.DeleteKey(HKLM, u"Software\\Forms"), handset::kRegOk);
  ASSERT_EQ(mine.DeleteValue(HKLM, u"Software\\Other", u"Nope"), handset::kRegNotFound);
  // Meanwhile another process added a key beside it and a value in it.
  Registry theirs = Load(kExport);
  theirs.SetDword(HKLM, u"Software\\Forms", u"Theirs", 1);
  theirs.SetDword(HKLM, u"Software\\Beside", u"Theirs", 2);
  // Goes through the file's text, as a save does when it reads the disk, so theirs appears as
  // plain file contents and not as unsaved changes.
  Registry onDisk = Load(theirs.ToRegText());
  uint64_t mark = 0;
  std::string written, error;
  // Rebase puts the unsaved changes on top of onDisk, gives the text to write and sets mark, which
  // MarkSaved then takes to count those changes as saved.
  ASSERT_TRUE(mine.Rebase(&onDisk, mark, written, error)) << error;
  mine.MarkSaved(mark);
  Registry back = Load(written);
  DWORD dw = 0;
  // The deletion is applied to the key as it is on disk now, so a value added since by another
  // process goes with it.
  EXPECT_EQ(back.GetDword(HKLM, u"Software\\Forms", u"Theirs", dw), handset::kRegNotFound) << "deleted with its key";
  EXPECT_EQ(back.GetDword(HKLM, u"Software\\Beside", u"Theirs", dw), handset::kRegOk);

  // Saved, then changed again: keeping its own document gives the same
  // registry as reading the file it wrote.
  Registry same = mine;
  mine.SetDword(HKLM, u"Software\\Forms\\Again", u"V", 3);
  same.SetDword(HKLM, u"Software\\Forms\\Again", u"V", 3);
  Registry file = Load(written);
  std::string kept, read;
  // A null document tells Rebase to build on the one this registry already holds. That is right
  // only while the file is still what it last wrote.
  ASSERT_TRUE(mine.Rebase(nullptr, mark, kept, error));
  ASSERT_TRUE(same.Rebase(&file, mark, read, error));
  // Both results are parsed and written again before they are compared, so the test asks for the
  // same registry rather than for the same bytes from Rebase.
  EXPECT_EQ(Load(kept).ToUtf8Text(), Load(read).ToUtf8Text());
}

// A profile on disk that became REGEDIT4 text cannot take a character
// outside its code page: the save fails and nothing changes.
TEST(ProfileForms, ASaveIntoARegedit4FileOfACharacterItCannotHoldFails) {
  // The change itself succeeds, because this registry holds a version 5.00 document that can carry
  // the character. The conflict appears only when it meets the file on disk.
  Registry mine = Load(kExport);
  mine.SetString(HKCU, u"Software\\New", u"N", u"\u6f22");
  Registry onDisk = Load("REGEDIT4\r\n");
  uint64_t mark = 0;
  std::string written, error;
  EXPECT_FALSE(mine.Rebase(&onDisk, mark, written, error));
  // The message names the value and its key, since the user may have changed many and has to know
  // which one stops the save.
  EXPECT_NE(error.find("Windows-1252 cannot hold the value \"N\" of HKEY_CURRENT_USER\\Software\\New"),
            std::string::npos)
      << error;
  // The change still counts as unsaved, so the failed save has not lost it and another can be
  // tried.
  EXPECT_EQ(mine.UnsavedCount(), 1u);
  // The header is 36 characters long. It is still the old one, so the failed Rebase did not swap
  // in the REGEDIT4 document.
  EXPECT_EQ(mine.ToRegText().substr(0, 36), "Windows Registry Editor Version 5.00");
}

}  // namespace
