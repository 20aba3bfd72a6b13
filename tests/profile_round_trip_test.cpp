// Profiles as export tools write them, on a running handset: each file
// loaded, read through the drivers by Hivegate's registry methods, changed
// through them, saved and compared byte for byte; the C API's values of
// every type, their deletion and their listings; and a save that finds the
// profile as it left it.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "child_process.h"
#include "handset.h"
#include "hivegate_support.h"
#include "profile_samples.h"

using namespace testsupport;

namespace {

// The stream is a temporary, so it is flushed and closed before the function returns and the bytes
// can be read or stat'ed straight after. Binary mode keeps the bytes exactly as given, which the
// byte for byte comparisons rest on. An existing file is truncated and written anew.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// `text` with the first `before` replaced by `after`.
std::string Replaced(std::string text, const std::string& before, const std::string& after) {
  // Only the first match is replaced, so `before` has to be long enough to single out its place.
  // If it is absent the expectation fails and the text comes back unchanged, and the test runs on.
  size_t at = text.find(before);
  EXPECT_NE(at, std::string::npos) << before;
  if (at != std::string::npos) text.replace(at, before.size(), after);
  return text;
}

class ProfileRoundTripTest : public HivegateTest {
 protected:
  // Each test gets a directory and a profile path of its own. The handset is not started here,
  // because each test starts it through Start with different bytes. A failed ASSERT here skips the
  // test body, but TearDown still runs.
  void SetUp() override {
    HivegateTest::SetUp();
    m_dir = MakeTempDir("round-trip");
    ASSERT_FALSE(m_dir.empty());
    m_path = m_dir + "/profile.reg";
    ASSERT_EQ(Init(), 1);
  }
  // Undoes SetUp in reverse: the handset stops before the directory holding its profile goes. This
  // also covers a test that left early through an ASSERT.
  void TearDown() override {
    handset_stop();
    RemoveTempDir(m_dir);
    HivegateTest::TearDown();
  }

  // The ASSERT leaves only this helper, not the test that called it. After a failed start the test
  // carries on and its later expectations fail too; `error` gives the first cause. Save works the
  // same way.
  void Start(const std::string& bytes) {
    WriteFile(m_path, bytes);
    char error[512] = "";
    ASSERT_EQ(handset_start(m_path.c_str(), error, sizeof(error)), HANDSET_OK) << error;
  }
  void Save() {
    char error[512] = "";
    ASSERT_EQ(handset_save(m_path.c_str(), error, sizeof(error)), HANDSET_OK) << error;
  }

  // What Hivegate's text read gives: the text, or the trace line of its
  // failure (the buffer then untouched).
  std::string ReadText(DWORD root, const char16_t* key, const char16_t* name) {
    // Both start values are sentinels. A failed read must leave "untouched" in the buffer, and
    // dwResult must be overwritten with 1 before the text counts as read. The method itself
    // answers S_OK either way.
    WCHAR szValue[HG_TEXT_CCH] = u"untouched";
    DWORD dwResult = 0xDEAD;
    // Cleared before the call, so that the last trace line found afterwards belongs to this read
    // and not to an earlier one.
    EventLog::Get().Clear();
    EXPECT_EQ(m_gate->RegistryGetString(root, key, name, szValue, &dwResult), S_OK);
    if (dwResult == 1) return Utf8(szValue);
    EXPECT_EQ(Utf8(szValue), "untouched");
    std::vector<std::string> traces = TraceTexts(Lines());
    return traces.empty() ? "no trace" : traces.back();
  }
  // The counterpart of ReadText for numbers: a success gives the value in decimal, so a stored
  // 0x2A reads as "42", and a failure gives the last trace line. 0xDEAD is the sentinel that a
  // failed read must leave alone.
  std::string ReadNumber(DWORD root, const char16_t* key, const char16_t* name) {
    DWORD dwValue = 0xDEAD, dwResult = 0xDEAD;
    EventLog::Get().Clear();
    EXPECT_EQ(m_gate->RegistryGetDword(root, key, name, &dwValue, &dwResult), S_OK);
    if (dwResult == 1) return std::to_string(dwValue);
    EXPECT_EQ(dwValue, 0xDEADu);
    std::vector<std::string> traces = TraceTexts(Lines());
    return traces.empty() ? "no trace" : traces.back();
  }

  std::string m_dir, m_path;
};

// Each file through the servers: a text or expandable text reads as text,
// a number as a number, every other type as a type mismatch; changes made
// by Hivegate keep each line's form, and the rest of the file stays.
TEST_F(ProfileRoundTripTest, EachFormReadsThroughTheDriversAndAChangedFileIsSavedByteForByte) {
  // 1629 is the Windows code ERROR_DATATYPE_MISMATCH; the 2 expected for "Gone" below is
  // ERROR_FILE_NOT_FOUND, as the file has no such value.
  const char* const kMismatchText = "E:RegistryGetString Error code = 1629";
  const char* const kMismatchNumber = "E:RegistryGetDword Error code = 1629";
  const std::string& every = kEveryFormExport;
  // The changes Hivegate makes, and the lines they give.
  const std::string path = "%TEMP%\\x";
  // The expected file is built from the original by three replacements, so all other bytes must
  // match. Path shrinks from two lines joined by a backslash to one: "%TEMP%\x" is 8 characters
  // plus the terminator, 18 bytes in UTF-16. Number keeps its upper-case digits and its eight
  // places.
  const std::string changedEvery =
      Replaced(Replaced(Replaced(every,
                                 "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
                                 "  00,25,00,5c,00,61,00,00,00\r\n",
                                 "\"Path\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,78,00,00,00\r\n"),
                        "\"Number\"=dword:0000002A", "\"Number\"=dword:0000BEEF"),
               "@=\"default\"", "@=\"new\"");
  // The same export in three encodings. `before` is what the handset starts from, `after` what the
  // file must hold once Hivegate's changes are saved.
  const struct {
    const char* what;
    std::string before, after;
  } files[] = {
      {"UTF-16LE", Utf16(every), Utf16(changedEvery)},
      {"UTF-8", every, changedEvery},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + every, "\xEF\xBB\xBF" + changedEvery},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    Start(file.before);
    // What ReadText and ReadNumber must each give for a value, either its content or the trace
    // line of the refusal. The empty name is the key's default value, written as @ in the file.
    const struct {
      const char16_t* name;
      std::string text, number;
    } reads[] = {
        {u"", "default", kMismatchNumber},
        {u"Text", "a \"quoted\" \\ text", kMismatchNumber},
        {u"HexText", "hi", kMismatchNumber},
        {u"Path", "%SystemRoot%\\a", kMismatchNumber},
        {u"Number", kMismatchText, "42"},
        {u"HexNumber", kMismatchText, "7"},
        {u"Big", kMismatchText, kMismatchNumber},
        {u"Quad", kMismatchText, kMismatchNumber},
        {u"Binary", kMismatchText, kMismatchNumber},
        {u"List", kMismatchText, kMismatchNumber},
        {u"None", kMismatchText, kMismatchNumber},
        {u"Other", kMismatchText, kMismatchNumber},
        {u"Gone", "E:RegistryGetString Error code = 2", "E:RegistryGetDword Error code = 2"},
    };
    for (const auto& read : reads) {
      SCOPED_TRACE(Utf8(read.name));
      EXPECT_EQ(ReadText(2, u"Software\\Forms", read.name), read.text);
      EXPECT_EQ(ReadNumber(2, u"Software\\Forms", read.name), read.number);
    }
    // Checked before the save below, so that a read which marked the registry as changed would
    // show here.
    EXPECT_FALSE(handset_registry_changed()) << "reads change nothing";
    Save();
    EXPECT_EQ(Slurp(m_path), file.before) << "an untouched save";

    DWORD dwResult = 0;
    EXPECT_EQ(m_gate->RegistrySetString(2, u"Software\\Forms", u"Path", W(path).c_str(), &dwResult), S_OK);
    EXPECT_EQ(dwResult, 1u);
    // Key and name are spelled in another case on purpose. The existing value must be found and
    // changed, and its line must keep the spelling "Number"; a second value or a respelled line
    // would fail the comparison with file.after.
    EXPECT_EQ(m_gate->RegistrySetDword(2, u"software\\forms", u"NUMBER", 0xBEEF, &dwResult), S_OK);
    EXPECT_EQ(m_gate->RegistrySetString(2, u"Software\\Forms", u"", u"new", &dwResult), S_OK);
    EXPECT_EQ(ReadText(2, u"Software\\Forms", u"Path"), path) << "still a text the drivers read";
    uint32_t type = 0;
    // A null buffer of size 0 asks for the type alone. The call answers that the buffer is too
    // small, yet still fills in the type.
    EXPECT_EQ(handset_get_value(2, "Software\\Forms", "Path", &type, nullptr, 0, nullptr),
              HANDSET_ERR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(type, HANDSET_REG_EXPAND_SZ) << "and still expandable";
    Save();
    EXPECT_EQ(Slurp(m_path), file.after);
    // Stopped here so that the next round can start the handset on the next encoding; m_gate is
    // the same throughout the three rounds.
    handset_stop();
  }
}

TEST_F(ProfileRoundTripTest, ARegedit4FileReadsAndSavesInItsCodePage) {
  Start(kRegedit4Export);
  // Utf8 gives the expected text in UTF-8, here "Müller €", whatever single bytes the file's code
  // page uses for these characters.
  EXPECT_EQ(ReadText(1, u"Software\\Caf\u00e9", u"Name"), "M\xC3\xBCller \xE2\x82\xAC");
  EXPECT_EQ(ReadText(1, u"Software\\Caf\u00e9", u"Path"), "%TEMP%");
  EXPECT_EQ(ReadText(1, u"Software\\Caf\u00e9", u"List"), "E:RegistryGetString Error code = 1629");
  EXPECT_EQ(ReadNumber(1, u"Software\\Caf\u00e9", u"Count"), "3");
  DWORD dwResult = 0;
  EXPECT_EQ(m_gate->RegistrySetString(1, u"Software\\Caf\u00e9", u"Path", u"%WINDIR%\\\u00e9", &dwResult), S_OK);
  EXPECT_EQ(dwResult, 1u);
  // A character the code page lacks is the driver's refusal, and stays out.
  EventLog::Get().Clear();
  // dwResult still holds 1 from the write before, so the 0 below must come from this call. 87 is
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(m_gate->RegistrySetString(1, u"Software\\Caf\u00e9", u"Name", u"\u6f22", &dwResult), S_OK);
  EXPECT_EQ(dwResult, 0u);
  EXPECT_EQ(TraceTexts(Lines()).back(), "E:RegistrySetString Error code = 87");
  Save();
  // Path stays a hex line with one byte per character: "%WINDIR%\é" is ten bytes, é being e9, plus
  // the terminator. As nothing else may differ, this also shows that the refused Name was not
  // written.
  EXPECT_EQ(Slurp(m_path), Replaced(kRegedit4Export, "25,54,45,4d,50,25,00", "25,57,49,4e,44,49,52,25,5c,e9,00"));
}

// The C API's values of every type: their bytes as the platform holds them,
// set, deleted with their keys, and listed.
TEST_F(ProfileRoundTripTest, TheCApiGetsSetsDeletesAndListsValuesOfEveryType) {
  Start(kEveryFormExport);
  // The data is built with explicit lengths because it holds zero bytes. "%SystemRoot%\a" is 14
  // characters plus the terminator, so 30 bytes in UTF-16.
  const struct {
    const char* name;
    uint32_t type;
    std::string data;
  } rows[] = {
      {"Binary", HANDSET_REG_BINARY, std::string("\x01\x02\xab\xcd", 4)},
      {"Path", HANDSET_REG_EXPAND_SZ, std::string("%\0S\0y\0s\0t\0e\0m\0R\0o\0o\0t\0%\0\\\0a\0\0\0", 30)},
      {"Quad", HANDSET_REG_QWORD, std::string("\x2a\0\0\0\0\0\0\0", 8)},
      {"None", HANDSET_REG_NONE, ""},
      {"Other", 0x1234abcd, "\xff"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    uint32_t type = 0xDEAD;
    // Starts at 99 so that the size 0 of "None" is seen to be written by the call.
    size_t needed = 99;
    char data[64];
    ASSERT_EQ(handset_get_value(2, "Software\\Forms", row.name, &type, data, sizeof(data), &needed), HANDSET_OK)
        << handset_last_error_text();
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(std::string(data, needed), row.data);
  }
  // A buffer too small: the type and the size, the buffer untouched.
  uint32_t type = 0;
  size_t needed = 0;
  char small[4] = "abc";
  EXPECT_EQ(handset_get_value(2, "Software\\Forms", "Path", &type, small, sizeof(small), &needed),
            HANDSET_ERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 30u);
  EXPECT_STREQ(small, "abc");
  EXPECT_NE(std::string(handset_last_error_text()).find("30 bytes"), std::string::npos);

  const char qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(handset_set_value(2, "Software\\Forms", "Quad", HANDSET_REG_QWORD, qword, sizeof(qword)), HANDSET_OK);
  // Null data is accepted with size 0 and gives an empty value, creating the key Typed on the way.
  // Null data with size 4 is refused.
  EXPECT_EQ(handset_set_value(2, "Software\\Typed", "Empty", HANDSET_REG_BINARY, nullptr, 0), HANDSET_OK);
  EXPECT_EQ(handset_set_value(2, "Software\\Typed", "Bad", HANDSET_REG_BINARY, nullptr, 4),
            HANDSET_ERR_INVALID_PARAMETER);
  // The text comes back in UTF-8 and unexpanded: 14 characters and the terminator fit in 16 bytes,
  // where the raw value needed 30.
  char text[16];
  EXPECT_EQ(handset_get_string(2, "Software\\Forms", "Path", text, sizeof(text), nullptr), HANDSET_OK);
  EXPECT_STREQ(text, "%SystemRoot%\\a");
  EXPECT_EQ(handset_get_string(2, "Software\\Forms", "Quad", text, sizeof(text), nullptr), HANDSET_ERR_TYPE_MISMATCH);
  uint32_t number = 0;
  EXPECT_EQ(handset_get_dword(2, "Software\\Forms", "HexNumber", &number), HANDSET_OK);
  EXPECT_EQ(number, 7u);

  EXPECT_EQ(handset_delete_value(2, "Software\\Forms", "Binary"), HANDSET_OK);
  EXPECT_EQ(handset_delete_value(2, "Software\\Forms", "Binary"), HANDSET_ERR_NOT_FOUND);
  EXPECT_NE(std::string(handset_last_error_text()).find("value \"Binary\""), std::string::npos);
  EXPECT_EQ(handset_delete_key(2, "Software\\Typed"), HANDSET_OK);
  EXPECT_EQ(handset_delete_key(2, "Software\\Typed"), HANDSET_ERR_NOT_FOUND);
  EXPECT_NE(std::string(handset_last_error_text()).find("no key HKEY_LOCAL_MACHINE\\Software\\Typed"),
            std::string::npos)
      << handset_last_error_text();
  // An empty path means the root itself, which cannot be deleted; 7 is no root at all.
  EXPECT_EQ(handset_delete_key(2, ""), HANDSET_ERR_ACCESS_DENIED);
  EXPECT_EQ(handset_delete_key(7, "K"), HANDSET_ERR_INVALID_PARAMETER);
  // Four changes succeeded, but setting Empty is absorbed by the deletion of its key, which leaves
  // three. The refused calls add nothing.
  EXPECT_EQ(handset_unsaved_changes(), 3u) << "Quad set, Binary deleted, Typed deleted (with the value set in it)";

  // Passed to the callbacks as their context, since lambdas given to a C API cannot capture. The
  // default stopAfter is far above the number of lines here, so such a listing runs to its end.
  struct Listing {
    std::vector<std::string> lines;
    size_t stopAfter = 1000;
  } listing;
  auto onKey = [](void* context, uint32_t root, const char* path) -> uint32_t {
    auto* l = static_cast<Listing*>(context);
    l->lines.push_back(std::string(handset_root_name(root, 1)) + "\\" + path);
    return l->lines.size() >= l->stopAfter ? 42u : 0u;
  };
  auto onValue = [](void* context, uint32_t, const char*, const char* name, uint32_t valueType, const void*,
                    size_t size) -> uint32_t {
    auto* l = static_cast<Listing*>(context);
    const char* typeName = handset_value_type_name(valueType);
    // Types without a name are shown as a number: 0x1234abcd becomes 305441741. The default value
    // has an empty name, hence the three spaces before its REG_SZ.
    l->lines.push_back(std::string("  ") + name + " " + (typeName ? typeName : std::to_string(valueType)) + " " +
                       std::to_string(size));
    return l->lines.size() >= l->stopAfter ? 42u : 0u;
  };
  ASSERT_EQ(handset_list_registry(onKey, onValue, &listing), HANDSET_OK);
  // The key comes first, then its eleven remaining values; Binary and the key Typed are gone.
  // Sizes are in UTF-16 bytes with the terminator, so "default" counts (7 + 1) * 2 = 16.
  EXPECT_EQ(listing.lines,
            (std::vector<std::string>{"HKLM\\Software\\Forms", "   REG_SZ 16", "  Text REG_SZ 36",
                                      "  Number REG_DWORD 4", "  None REG_NONE 0", "  Path REG_EXPAND_SZ 30",
                                      "  Big REG_DWORD_BIG_ENDIAN 4", "  List REG_MULTI_SZ 12", "  Quad REG_QWORD 8",
                                      "  HexText REG_SZ 6", "  HexNumber REG_DWORD 4", "  Other 305441741 1"}));
  // Clears the lines and stops after two: the key gives the first, its default value the second,
  // and that callback's 42 is handed back by the listing.
  listing = {{}, 2};
  EXPECT_EQ(handset_list_registry(onKey, onValue, &listing), 42u) << "a callback's non-zero answer stops it";
  EXPECT_EQ(listing.lines.size(), 2u);
  listing = {};
  ASSERT_EQ(handset_list_values(2, "SOFTWARE\\forms", onValue, &listing), HANDSET_OK);
  EXPECT_EQ(listing.lines.size(), 11u);
  EXPECT_EQ(handset_list_values(2, "Software\\Nowhere", onValue, &listing), HANDSET_ERR_NOT_FOUND);
  EXPECT_EQ(handset_list_values(2, "Software", onValue, &listing), HANDSET_OK) << "a key below it exists";
  EXPECT_STREQ(handset_value_type_name(HANDSET_REG_MULTI_SZ), "REG_MULTI_SZ");
  EXPECT_EQ(handset_value_type_name(12), nullptr);

  Save();
  std::string saved = Slurp(m_path);
  EXPECT_EQ(saved.find("\"Binary\""), std::string::npos);
  // The eight bytes appear in the order they were given in memory, lowest first.
  EXPECT_NE(saved.find("\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n"), std::string::npos);
  EXPECT_EQ(saved.find("Typed"), std::string::npos);
}

// A save finds the profile as the handset left it and need not read it as
// a registry again; a file someone changed since, even to the same size
// and modification time, is read and merged as before.
TEST_F(ProfileRoundTripTest, ASaveMergesWhatChangedOnDiskEvenAtTheSameSizeAndTime) {
  Start(kEveryFormExport);
  // Two saves in a row, so that the second finds the file just as the first left it. A and B must
  // both survive the merge further down.
  handset_set_dword(1, "Software\\Mine", "A", 1);
  Save();
  handset_set_dword(1, "Software\\Mine", "B", 2);
  Save();
  // Another hand turns "default" into "DEFAULT" and puts the time back.
  std::string bytes = Slurp(m_path);
  struct stat before;
  // The times are taken before the file is rewritten, as writing moves them. "default" and
  // "DEFAULT" are equally long, so the size stays the same by itself.
  ASSERT_EQ(stat(m_path.c_str(), &before), 0);
  WriteFile(m_path, Replaced(bytes, "\"default\"", "\"DEFAULT\""));
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, m_path.c_str(), times, 0), 0);
  // A change of the handset's own, so that the next save has to bring together both sides: C from
  // here and "DEFAULT" from the disk.
  handset_set_dword(1, "Software\\Mine", "C", 3);
  Save();
  std::string saved = Slurp(m_path);
  EXPECT_NE(saved.find("@=\"DEFAULT\""), std::string::npos) << "the other hand's change was kept";
  EXPECT_NE(saved.find("\"A\"=dword:00000001\r\n\"B\"=dword:00000002\r\n\"C\"=dword:00000003\r\n"), std::string::npos)
      << saved;
  char text[16];
  // The merge works in both directions: the running registry takes over the change found on disk,
  // without a restart.
  EXPECT_EQ(handset_get_string(2, "Software\\Forms", "", text, sizeof(text), nullptr), HANDSET_OK);
  EXPECT_STREQ(text, "DEFAULT") << "and is the handset's now";
  // Saved again untouched, the file is what the last save wrote.
  Save();
  EXPECT_EQ(Slurp(m_path), saved);
}

}  // namespace
