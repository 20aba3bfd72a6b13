// The handset command run as a user runs it: a value set in one run is read
// back in the next from the saved profile, bad arguments fail cleanly and
// change nothing, watch and demo run to the end.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::Has;
using testsupport::Outcome;
using testsupport::RunChild;
using testsupport::Slurp;

class CommandTest : public testsupport::TempDirTest {
 protected:
  CommandTest() : TempDirTest("handset-cmd") {}

  // Runs the command with these arguments and this standard input.
  static Outcome Handset(const std::vector<std::string>& args, const std::string& input = "") {
    // The fixture adds no --registry by itself: a test that leaves it out runs on the default
    // profile. With no input given, the child's standard input is empty.
    return RunChild(testsupport::HandsetArgv(args), ChildOptions().Input(input));
  }
};

TEST_F(CommandTest, AValueSetInOneRunIsReadInTheNextFromTheSavedProfile) {
  std::string reg = m_dir + "/phone.reg";
  Outcome set = Handset({"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "Software\\Demo", "Name", "Ada"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(Has(set.out, "*pResult = 1")) << set.out;
  EXPECT_TRUE(Has(Slurp(reg), "\"Name\"=\"Ada\"")) << Slurp(reg);
  // The root is given as a number here and by name in the run above; 1 and HKCU have to reach the
  // same key.
  Outcome get = Handset({"--registry", reg, "hivegate", "RegistryGetString", "1", "Software\\Demo", "Name"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(Has(get.out, "pszValue = \"Ada\"")) << get.out;
  // A driver's state survives too: a sensor switched in one run is on in the next.
  ASSERT_EQ(Handset({"--registry", reg, "quillonlink", "SetSensor", "5", "1"}).status, 0);
  EXPECT_TRUE(Has(Handset({"--registry", reg, "quillonlink", "GetSensor", "5"}).out, "*pEnable = 1"));
}

// Bad arguments end with status 2, one line on standard error and nothing on standard output. An
// unreadable profile, in the test after this one, ends with 1.
TEST_F(CommandTest, BadArgumentsFailWithOneLineAndChangeNothing) {
  std::string reg = m_dir + "/phone.reg";
  // Puts a value into the profile first, so that the comparison at the end is made against a file
  // with content.
  ASSERT_EQ(Handset({"--registry", reg, "hivegate", "RegistrySetDword", "HKLM", "K", "V", "1"}).status, 0);
  std::string before = Slurp(reg);
  // The rows cover numbers, method names, argument counts, roots, verbs and options. 0x100000000
  // is 2 to the power 32, one more than the largest 32-bit value, so it is well formed but has to
  // be refused for its size.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } rows[] = {
      {{"--registry", reg, "quillonlink", "GetSensor", "12x"}, "bad number '12x' for dwSensorType"},
      {{"--registry", reg, "quillonlink", "GetSensor", "0x100000000"}, "does not fit 32 bits"},
      {{"--registry", reg, "quillonlink", "Frobnicate"}, "IQuillonLink has no method 'Frobnicate'"},
      {{"--registry", reg, "hivegate", "RegistrySetDword", "HKLM", "K", "V"},
       "RegistrySetDword takes 4 arguments, got 3"},
      {{"--registry", reg, "hivegate", "RegistryGetDword", "HKXX", "K", "V"}, "bad root key 'HKXX'"},
      {{"--registry", reg, "teleport"}, "unknown verb 'teleport'"},
      {{"--registry"}, "--registry needs a file name"},
      {{"--verbose", "demo"}, "unknown option '--verbose'"},
      {{"--registry", reg, "quillonlink"}, "name a method of IQuillonLink"},
      {{"demo", "now"}, "demo takes no arguments"},
      {{"--registry", reg, "profile", "-"}, "profile takes no arguments"},
      {{"--registry", reg, "demo"}, "demo runs on the default profile only"},
      {{"--registry", reg, "watch", "--listen", "127.0.0.1:0"}, "unknown option '--listen'"},  // serve's alone
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    Outcome r = Handset(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, row.error)) << r.err;
    // Exactly one newline: a usage text or a second message after the error would fail here.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // All rows that name a profile use this one file, so a single comparison after the loop catches
  // a change left by any of them.
  EXPECT_EQ(Slurp(reg), before);
}

TEST_F(CommandTest, AnUnreadableProfileIsAnErrorNamingTheFileAndLine) {
  std::string reg = m_dir + "/broken.reg";
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\X]\n\"A\"=dword:xyz\n";
  Outcome r = Handset({"--registry", reg, "quillonlink", "StartEvent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, reg + ":3: a dword needs 1 to 8 hexadecimal digits")) << r.err;
  EXPECT_TRUE(r.out.empty());
  Outcome dir = Handset({"--registry", m_dir, "quillonlink", "StartEvent"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_TRUE(Has(dir.err, "not a regular file")) << dir.err;
}

TEST_F(CommandTest, EveryVerbHasHelp) {
  for (const char* verb : {"demo", "watch", "quillonlink", "hivegate", "profile"}) {
    SCOPED_TRACE(verb);
    Outcome r = Handset({verb, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(Has(r.out, "usage: handset")) << r.out;
  }
  // Help in each of its spellings, on either side of the verb, and as text
  // even where a document was asked for.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"help", "watch"}, {"-h", "watch"}, {"watch", "help"}, {"--json", "watch", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome r = Handset(args);
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 matches only at the start, so this asks that the output begins with
    // watch's own usage line. In the --json row a JSON document would fail here.
    EXPECT_EQ(r.out.rfind("usage: handset [options] watch\n", 0), 0u) << r.out;
  }
  Outcome methods = Handset({"hivegate", "--help"});
  for (const char* m : {"RegistryGetDword", "RegistrySetString", "Initialize", "GetVersionInfo", "LaunchAP"})
    EXPECT_TRUE(Has(methods.out, m)) << m;
}

TEST_F(CommandTest, WatchShowsEachSlideAndEndsAtTheEndOfInput) {
  Outcome r = Handset({"watch"}, "out\nin\n");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t out = r.out.find("*pSlideOut = 1");
  // The search starts where the slide out was found, so a 0 shown earlier does not count. If the
  // first search found nothing, this one starts at npos, finds nothing either, and both checks
  // below fail.
  size_t in = r.out.find("*pSlideOut = 0", out);
  EXPECT_NE(out, std::string::npos) << r.out;
  EXPECT_NE(in, std::string::npos) << r.out;
  EXPECT_TRUE(Has(r.out, "IQuillonLink::EndEvent()"));
}

// Looks for one line from each stage: both slides seen by the monitor, a Hivegate debug line, the
// module ready to unload and the closing message. S_OK from DllCanUnloadNow means that the module
// counts no object or lock still in use.
TEST_F(CommandTest, DemoRunsAWholeSessionToTheEnd) {
  Outcome r = Handset({"demo"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "handset: the monitor saw the keyboard out")) << r.out;
  EXPECT_TRUE(Has(r.out, "handset: the monitor saw the keyboard in"));
  EXPECT_TRUE(Has(r.out, "[K][E][ZVR][hivegate/src/version_services.cpp]"));
  EXPECT_TRUE(Has(r.out, "QuillonLink DllCanUnloadNow -> S_OK"));
  EXPECT_TRUE(Has(r.out, "The session ended cleanly."));
}

// Scripts read --json: one document for every verb, options on either side
// of the verb, errors included.
TEST_F(CommandTest, JsonOutputOfEveryVerbParses) {
  std::string reg = m_dir + "/phone.reg";
  // The order of the rows matters: the third writes the text that the check after the loop reads
  // back from the same profile. Its quotes and backslash have to survive the saved file as well as
  // the JSON.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string input;
  } rows[] = {
      {{"--json", "demo"}, 0, ""},
      {{"quillonlink", "GetSensor", "1", "--json"}, 0, ""},
      {{"--json", "--registry=" + reg, "hivegate", "RegistrySetString", "HKCU", "K", "V", "a \"quoted\" \\ text"},
       0,
       ""},
      {{"hivegate", "--json", "RegistryGetString", "HKCU", "K", "V", "--registry", reg}, 0, ""},
      {{"--json", "watch"}, 0, "out\nin\n"},
      {{"profile", "--json"}, 0, ""},
      {{"--json", "--version"}, 0, ""},
      {{"--json", "quillonlink", "GetSensor", "12x"}, 2, ""},
      {{"--json", "teleport"}, 2, ""},
      {{"--json", "--registry", reg, "demo"}, 2, ""},
      {{"--json"}, 2, ""},
  };
  for (const auto& row : rows) {
    std::string label;
    for (const auto& a : row.args) label += a + " ";
    SCOPED_TRACE(label);
    Outcome r = Handset(row.args, row.input);
    EXPECT_EQ(r.status, row.status) << r.err;
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, so the assertion below can print the output that did not parse.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    // The document repeats the exit status; a missing member reads as -1, which matches no row.
    // The check below wants an "error" member exactly when the status is not 0.
    EXPECT_EQ(doc.value("status", -1), row.status);
    EXPECT_EQ(row.status == 0, !doc.contains("error")) << r.out;
  }
  // The call, its arguments as given and parsed, and its out-parameters.
  Outcome get = Handset({"--json", "--registry", reg, "hivegate", "RegistryGetString", "HKCU", "K", "V"});
  nlohmann::json call = nlohmann::json::parse(get.out)["call"];
  EXPECT_EQ(call["method"], "RegistryGetString");
  EXPECT_EQ(call["arguments"][0]["given"], "HKCU");
  EXPECT_EQ(call["arguments"][0]["value"], 1);
  EXPECT_EQ(call["out"][0]["value"], "a \"quoted\" \\ text");
  EXPECT_EQ(call["hresult"]["name"], "S_OK");
  // The value does not exist, so its out-parameter is listed with written false and has no "value"
  // member at all, rather than a made-up 0. The second out-parameter is written even so.
  Outcome missing = Handset({"--json", "hivegate", "RegistryGetDword", "HKCU", "K", "Missing"});
  nlohmann::json out = nlohmann::json::parse(missing.out)["call"]["out"];
  EXPECT_EQ(out[0]["name"], "*pValue");
  EXPECT_EQ(out[0]["written"], false);
  EXPECT_FALSE(out[0].contains("value"));
  EXPECT_EQ(out[1]["written"], true);
}

// A lookup that finds nothing is still a completed call, so the exit status is 0. The caller
// learns of the miss from *pResult = 0 and from the value shown as not written.
TEST_F(CommandTest, OutParametersTheCallLeftAloneShowAsNotWritten) {
  Outcome r = Handset({"hivegate", "RegistryGetString", "HKCU", "Nowhere", "Nothing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "pszValue = (not written)")) << r.out;
  EXPECT_TRUE(Has(r.out, "*pResult = 0")) << r.out;
}

// A text with quotes and control characters stays on its line, escaped.
TEST_F(CommandTest, TextsInCallLinesAreEscaped) {
  Outcome r = Handset({"quillonlink", "DebugOutput", "say \"hi\"\n\x1b[2J\\ done"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, R"(IQuillonLink::DebugOutput(pszText="say \"hi\"\n\x1B[2J\\ done"))")) << r.out;
  // The raw escape character must not reach the output, where a terminal would act on the
  // sequence; only its printed form \x1B may appear.
  EXPECT_FALSE(Has(r.out, "\x1b")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // call, debug line, result
}

// Arguments reach the command exactly as given: no shell between them and the
// command to split them at spaces or act on quotes and dollar signs.
TEST_F(CommandTest, ArgumentsWithQuotesSpacesAndDollarSignsArriveUnchanged) {
  // The text holds no double quote, backslash or control character, so neither the call line nor
  // the profile has to escape it and both can be searched for it as it stands.
  const std::string text = "it's $HOME, `id` & 'more'; *";
  Outcome said = Handset({"quillonlink", "DebugOutput", text});
  ASSERT_EQ(said.status, 0) << said.err;
  EXPECT_TRUE(Has(said.out, "IQuillonLink::DebugOutput(pszText=\"" + text + "\")")) << said.out;

  // The file name has a quote, spaces and a dollar sign too, so the path of the profile is tested
  // along with the value.
  std::string reg = m_dir + "/it's a $HOME profile.reg";
  ASSERT_EQ(Handset({"--registry", reg, "hivegate", "RegistrySetString", "HKCU", "K", "V", text}).status, 0);
  EXPECT_TRUE(Has(Slurp(reg), "\"V\"=\"" + text + "\"")) << Slurp(reg);
}

TEST_F(CommandTest, UsageVersionAndOptionsOnEitherSideOfTheVerb) {
  Outcome none = Handset({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_TRUE(Has(none.err, "usage: handset")) << none.err;
  Outcome version = Handset({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(Has(version.out, "handset ")) << version.out;

  std::string reg = m_dir + "/phone.reg";
  ASSERT_EQ(Handset({"hivegate", "RegistrySetDword", "HKCU", "K", "V", "7", "--registry=" + reg}).status, 0);
  EXPECT_TRUE(Has(Handset({"--registry", reg, "hivegate", "RegistryGetDword", "HKCU", "K", "V"}).out, "*pValue = 7"));
  // Arguments that look like options but are texts: anything after "--",
  // and after the method a dash with a digit (a negative number, say).
  const struct {
    std::vector<std::string> args;
    std::string text;
  } texts[] = {
      {{"quillonlink", "--", "DebugOutput", "--json"}, "--json"},
      {{"quillonlink", "DebugOutput", "-5"}, "-5"},
      {{"quillonlink", "DebugOutput", "-0x10"}, "-0x10"},
  };
  for (const auto& row : texts) {
    SCOPED_TRACE(row.text);
    Outcome text = Handset(row.args);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(Has(text.out, "pszText=\"" + row.text + "\"")) << text.out;
  }
  Outcome empty = Handset({"--registry=", "demo"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(Has(empty.err, "--registry needs a file name"));
}

TEST_F(CommandTest, WatchPromptsOnStandardErrorAndTakesCommandsTrimmedInAnyCase) {
  // Tries spaces around a command, a carriage return before the newline and mixed case. "bogus" is
  // no command: it moves nothing and does not end the session, since "Quit" after it has to do
  // that.
  Outcome r = Handset({"watch"}, "  OUT \r\nIn\nbogus\nQuit\nout\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Watching the keyboard")) << r.err;
  EXPECT_TRUE(Has(r.err, "type 'out', 'in' or 'quit'")) << r.err;
  EXPECT_FALSE(Has(r.out, "Watching the keyboard")) << r.out;
  EXPECT_TRUE(Has(r.out, "handset: keyboard slid out")) << r.out;
  EXPECT_TRUE(Has(r.out, "handset: keyboard slid in")) << r.out;
  // The session ended at "Quit": the last "out" was never read.
  size_t slides = 0;
  // Each search starts one character past the last hit. "OUT" and "In" make two slides; a third
  // would mean that the "out" after "Quit" was acted on.
  for (size_t at = r.out.find("keyboard slid"); at != std::string::npos; at = r.out.find("keyboard slid", at + 1))
    ++slides;
  EXPECT_EQ(slides, 2u) << r.out;
}

TEST_F(CommandTest, TheMethodListIsAligned) {
  Outcome r = Handset({"hivegate", "--help"});
  size_t column = std::string::npos;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Only method lines are measured: an indent of two spaces, then a name beginning with
    // Registry, Get or Initialize.
    if (line.rfind("  Registry", 0) != 0 && line.rfind("  Get", 0) != 0 && line.rfind("  Initialize", 0) != 0) continue;
    // Searching from 2 skips the indent, so the double space found is the gap after the name, and
    // the next character that is not a space starts the help text. For "  GetX   text" the gap
    // begins at 6 and the column is 9.
    size_t help = line.find_first_not_of(' ', line.find("  ", 2));
    if (column == std::string::npos) column = help;
    EXPECT_EQ(help, column) << line;
  }
  // If no line had matched, the loop would have compared nothing and passed; an unset column fails
  // here instead.
  EXPECT_NE(column, std::string::npos) << r.out;
}

// The way these tests run a child: much on every stream at once does not
// stall it, and one that hangs is killed at its deadline.
TEST(ChildProcessTest, MuchInputAndOutputOnEveryStreamAtOnceDoesNotStall) {
  // Output comes while the input is still being written...
  const std::string mib(1 << 20, 'x');
  // A mebibyte is more than a pipe usually holds. cat stops reading once its output pipe is full,
  // so a parent that wrote all the input before reading any output would wait for ever.
  Outcome echoed = RunChild({"cat"}, ChildOptions().Input(mib));
  EXPECT_EQ(echoed.status, 0) << echoed.err;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not a mebibyte of text.
  EXPECT_TRUE(echoed.out == mib) << echoed.out.size() << " bytes";
  // ...and each output stream fills while the other is being read.
  Outcome both =
      RunChild({"sh", "-c", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"});
  EXPECT_EQ(both.status, 0);
  // The first and third head write to standard output, 2 MiB together, and the second writes 1 MiB
  // to standard error. Reading one stream to its end before the other would leave the child
  // blocked on the second.
  EXPECT_EQ(both.out.size(), 2u << 20);
  EXPECT_EQ(both.err.size(), 1u << 20);
}

TEST(ChildProcessTest, AChildThatOutlivesItsDeadlineIsKilledAndTheTestFailsNamingIt) {
  Outcome slept;
  // The macro passes only if the statement raises exactly one nonfatal failure whose message
  // contains this text, so the failure RunChild reports is expected here and does not fail this
  // test. The assignment keeps the outcome for the checks below.
  EXPECT_NONFATAL_FAILURE((slept = RunChild({"sleep", "300"}, ChildOptions().Deadline(100))),
                          "`sleep 300` did not end within 100 ms");
  EXPECT_TRUE(slept.timedOut);
  EXPECT_EQ(slept.signal, SIGKILL);
  // A child ended by a signal has no exit status of its own, so -1 stands in its place and signal
  // holds the cause.
  EXPECT_EQ(slept.status, -1);
}

}  // namespace

namespace {

// The entry script run as a user runs it, from a folder of the caller's
// own, on a copy of itself in a checkout where building is a no-op: the
// copy's cmake, ctest and dpkg-query are stand-ins that note each call, and
// its built command hands on to the command under test. So a test sees what
// the script builds and where it runs the command, and never builds the
// project or waits for it.
class DevScriptTest : public testsupport::TempDirTest {
 protected:
  DevScriptTest() : TempDirTest("handset-dev") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    m_checkout = m_dir + "/checkout";
    m_caller = m_dir + "/caller";
    m_calls = m_dir + "/calls.log";
    for (const std::string& dir : {m_checkout + "/build/default/bin", m_caller, m_dir + "/tools"})
      std::filesystem::create_directories(dir);
    std::filesystem::copy_file(QH_SOURCE_DIR "/dev", m_checkout + "/dev");
    std::string launcher;
#ifdef HANDSET_EMULATOR
    launcher = HANDSET_EMULATOR " ";
#endif
    Script(m_checkout + "/build/default/bin/handset", "exec " + launcher + "'" HANDSET_COMMAND "' \"$@\"");
    for (const char* tool : {"cmake", "ctest"})
      Script(m_dir + "/tools/" + tool, std::string("echo \"") + tool + " $*\" >>'" + m_calls + "'");
    Script(m_dir + "/tools/dpkg-query", "printf 'install ok installed'");
  }

  static void Script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // ./dev ARGS... run from the caller's folder.
  Outcome Dev(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"env", "-C", m_caller, "bash", m_checkout + "/dev"};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    return RunChild(argv, ChildOptions().Env({"PATH=" + m_dir + "/tools:" + (path ? path : "/usr/bin:/bin")}));
  }

  // Each stand-in's calls, a line each: empty when nothing was built or run.
  std::string Calls() const { return Slurp(m_calls); }

  std::string m_checkout, m_caller, m_calls;
};

// The handset verb runs the command in the caller's folder: a relative
// profile is written there and read back from there, not from the checkout
// the script moved to in order to build.
TEST_F(DevScriptTest, TheHandsetVerbRunsTheCommandInTheCallersFolder) {
  Outcome set = Dev(
      {"handset", "--registry", "rel.reg", "hivegate", "RegistrySetDword", "HKCU", "Software\\Demo", "Counter", "7"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(Has(Calls(), "cmake --build --preset default")) << Calls();
  EXPECT_TRUE(Has(Slurp(m_caller + "/rel.reg"), "\"Counter\"=dword:00000007")) << Slurp(m_caller + "/rel.reg");
  EXPECT_FALSE(std::filesystem::exists(m_checkout + "/rel.reg"));
  Outcome get =
      Dev({"handset", "hivegate", "RegistryGetDword", "HKCU", "Software\\Demo", "Counter", "--registry=rel.reg"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_TRUE(Has(get.out, "*pValue = 7")) << get.out;
}

// stress's usage errors are status 2 with its usage, found before it builds
// or runs anything: a --copies without its number, with a zero or with
// something else than a whole number, and the same of the rounds. Whole
// numbers go on to the build and the runs.
TEST_F(DevScriptTest, StressRefusesACountThatIsNotAWholeNumberAboveZeroBeforeBuilding) {
  const std::vector<std::vector<std::string>> rows = {{"--copies"},           {"--copies", "0"},     {"--copies", "x"},
                                                      {"--copies", "2x"},     {"--copies", "-1"},    {"--copies", ""},
                                                      {"--copies=", "3"},     {"--copies=0"},        {"--copies=x"},
                                                      {"--copies", "2", "0"}, {"--copies", "2", "x"}};
  for (const std::vector<std::string>& row : rows) {
    std::vector<std::string> args = {"stress"};
    args.insert(args.end(), row.begin(), row.end());
    std::string shown;
    for (const std::string& arg : row) shown += " '" + arg + "'";
    SCOPED_TRACE("stress" + shown);
    std::filesystem::remove(m_calls);
    Outcome o = Dev(args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(Has(o.err, "stress takes [--arm] [--copies N] [ROUNDS]")) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_EQ(Calls(), "");
  }
  std::filesystem::remove(m_calls);
  Outcome ran = Dev({"stress", "--copies", "2", "1"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(Has(ran.out, "2 passed, 0 failed")) << ran.out;
  EXPECT_EQ(Calls(),
            "cmake --preset default\ncmake --build --preset default\nctest --preset default\n"
            "ctest --preset default\n");
}

}  // namespace
