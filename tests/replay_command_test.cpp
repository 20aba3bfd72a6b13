// Snapshots, recordings and replays through the handset command, as a user
// runs them: serve --record and ctl make a recording, handset replay
// replays it (0), a recording edited to say something else diverges (1)
// and one that does not read is refused with FILE:LINE (2), running
// nothing; a replay never writes its recording. Snapshots saved with ctl
// start a handset of their own (--snapshot).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "live_handset.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::Ctl;
using testsupport::HandsetArgv;
using testsupport::Has;
using testsupport::Live;
using testsupport::Outcome;
using testsupport::Registered;
using testsupport::RunChild;
using testsupport::ServeUrl;
using testsupport::Slurp;
using testsupport::Stream;

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ReplayTest : public testsupport::TempDirTest {
 protected:
  ReplayTest() : TempDirTest("handset-replay") {}

  static Outcome Replay(std::vector<std::string> args) {
    args.insert(args.begin(), "replay");
    return RunChild(HandsetArgv(args));
  }

  // A session recorded from serve's start: slides the monitor sees, a
  // device taken away, a fault, values and calls through the endpoint.
  std::string Record() {
    std::string file = m_dir + "/session.handset";
    ChildProcess serve(HandsetArgv({"serve", "--record", file}), Live());
    std::string url = ServeUrl(serve);
    EXPECT_TRUE(Registered(url));
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"slide", "out"},
             {"call", "hivegate", "GetVersionInfo", "Radio"},
             {"remove", "\\ZVV0:"},
             {"call", "hivegate", "GetVersionInfo", "Radio"},
             {"set", "--dword", "HKCU", "Software\\Demo", "Counter", "7"},
             {"call", "hivegate", "RegistryGetDword", "HKCU", "Software\\Demo", "Counter"},
             {"fault", "\\ZVR0:", "error", "31"},
             {"call", "hivegate", "RegistryGetDword", "HKCU", "Software\\Demo", "Counter"},
             {"fault", "\\ZVR0:", "clear"},
             {"call", "quillonlink", "SetSensor", "3", "1"},
             {"slide", "in"}}) {
      Outcome o = Ctl(url, step);
      EXPECT_EQ(o.status, 0) << step[0] << ": " << o.err;
    }
    EXPECT_TRUE(serve.WaitFor(Stream::Out, "*pSlideOut = 0")) << serve.Out();
    // The monitor waits again, and the recording holds it so, before the
    // end: otherwise whether its last lines fall inside the recording is
    // the scheduler's, and a replay that sees them would diverge.
    {
      testsupport::StepLimit limit("the monitor's third wait in the recording");
      auto waits = [&] {
        std::string text = Slurp(file);
        size_t n = 0;
        for (size_t at = text.find("Wait for event."); at != std::string::npos;
             at = text.find("Wait for event.", at + 1))
          ++n;
        return n;
      };
      while (waits() < 3) ::usleep(10000);
    }
    serve.Signal(SIGTERM);
    Outcome served = serve.Wait();
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_TRUE(Has(served.out, "the recording holds")) << served.out;
    return file;
  }
};

TEST_F(ReplayTest, ARecordingReplaysAsItWasRecordedAndNeverChanges) {
  std::string file = Record();
  std::string bytes = Slurp(file);
  ASSERT_EQ(bytes.rfind("handset-recording 1\nhost serve monitor\nhandset-snapshot 1\n", 0), 0u) << bytes;
  for (const char* kind : {" slide {", " remove {", " fault {", " set {", " call {", " answer {", " line {"})
    EXPECT_TRUE(Has(bytes, kind)) << kind;

  Outcome replayed = Replay({file});
  EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
  EXPECT_TRUE(Has(replayed.out, "replayed: 11 changes")) << replayed.out;
  Outcome json = Replay({"--json", file});
  EXPECT_EQ(json.status, 0) << json.out << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["divergences"].size(), 0u);
  Outcome timed = Replay({"--real-time", file});
  EXPECT_EQ(timed.status, 0) << timed.out << timed.err;
  EXPECT_EQ(Slurp(file), bytes);
}

// A recording edited by hand: a line the monitor no longer says, a call
// whose answer says another version, a line taken out, a change taken out.
TEST_F(ReplayTest, WhatTheServersSayDifferentlyIsTheFirstDivergenceWithItsContext) {
  std::string file = Record();
  std::string bytes = Slurp(file);
  const struct {
    const char* name;
    std::function<std::string(std::string)> edit;
    const char* says;
  } rows[] = {
      {"a line changed",
       [](std::string t) {
         return std::regex_replace(t, std::regex("iIsQWERTYSlideOut = 1"), "iIsQWERTYSlideOut = 7",
                                   std::regex_constants::format_first_only);
       },
       "expected: [Quillon]: WaitEvent_QWERTY(), [Event Notice] [iIsQWERTYSlideOut = 7]"},
      {"an answer changed",
       [](std::string t) {
         size_t at = t.find(" answer {");
         size_t v = t.find("RADIO 7.12.2.8", at);
         return t.replace(v, 14, "RADIO 9.99.9.9");
       },
       "the answer of call 1 differs"},
      {"a change taken out",
       [](std::string t) {
         size_t at = t.find(" remove {");
         size_t begin = t.rfind('\n', at) + 1, end = t.find('\n', at) + 1;
         return t.erase(begin, end - begin);
       },
       "the answer of call 2 differs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string edited = m_dir + "/edited.handset";
    Write(edited, row.edit(bytes));
    Outcome o = Replay({edited});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(Has(o.out, "divergence")) << o.out;
    EXPECT_TRUE(Has(o.out, row.says)) << o.out;
    EXPECT_TRUE(Has(o.out, "(after the change at line") || Has(o.out, "(before any change)")) << o.out;
  }
  // What is ignored is left out on both sides.
  std::string edited = m_dir + "/edited.handset";
  Write(edited, rows[0].edit(bytes));
  Outcome ignored = Replay({"--ignore", "iIsQWERTYSlideOut", edited});
  EXPECT_EQ(ignored.status, 0) << ignored.out << ignored.err;
  EXPECT_TRUE(Has(ignored.out, "lines ignored")) << ignored.out;
  Outcome json = Replay({"--json", edited});
  EXPECT_EQ(json.status, 1);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], false);
  ASSERT_GE(doc["divergences"].size(), 1u);
  EXPECT_EQ(doc["divergences"][0]["kind"], "line");
  EXPECT_EQ(doc["divergences"][0]["thread"], 1);
}

TEST_F(ReplayTest, ARecordingThatDoesNotReadIsRefusedNamingItsLineAndNothingRuns) {
  std::string file = Record();
  std::string bytes = Slurp(file);
  size_t events = bytes.find("end registry\n") + 13;
  std::string head = bytes.substr(0, events);
  size_t headLines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  std::string next = std::to_string(headLines + 1);
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } rows[] = {
      {"not a recording", "hello\n", ":1: not a recording"},
      {"an unknown version", "handset-recording 9\n" + bytes.substr(bytes.find('\n') + 1),
       ":1: a recording of version 9"},
      {"an unknown host", "handset-recording 1\nhost elsewhere\n", ":2: the second line names the recorded host"},
      {"a snapshot of an unknown device",
       std::regex_replace(head, std::regex("keyboard in\n"), "keyboard in\nabsent XYZ0:\n"), ":5: no device 'XYZ0:'"},
      {"an unknown event", head + "0.5 jump {}\n", ":" + next + ": no event 'jump'"},
      {"an unknown device", head + "0.5 remove {\"name\":\"XYZ0:\"}\n", ":" + next + ": remove: no device 'XYZ0:'"},
      {"an unknown type",
       head + "0.5 set {\"root\":\"HKCU\",\"key\":\"K\",\"name\":\"N\",\"hex\":\"00\",\"type\":\"REG_NOTHING\"}\n",
       ":" + next + ": set: field 'type'"},
      {"an unknown method", head + "0.5 call {\"id\":1,\"server\":\"hivegate\",\"method\":\"Fly\",\"args\":[]}\n",
       ":" + next + ": call: unknown method 'Fly'"},
      {"a bad argument",
       head + "0.5 call {\"id\":1,\"server\":\"quillonlink\",\"method\":\"GetSensor\",\"args\":[\"x\"]}\n",
       ":" + next + ": call: "},
      {"bad JSON", head + "0.5 slide {\"out\":\n", ":" + next + ": the JSON of slide is not valid"},
      {"no time", head + "slide {\"out\":true}\n", ":" + next + ": an event begins with its time"},
      {"an answer of no call", head + "0.5 answer {\"id\":4}\n", ":" + next + ": the answer of call 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bad = m_dir + "/bad.handset";
    Write(bad, row.text);
    Outcome o = Replay({bad});
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_TRUE(Has(o.err, bad + row.says)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(Slurp(bad), row.text);
  }
  Outcome missing = Replay({m_dir + "/none.handset"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(Has(missing.err, "cannot read the recording")) << missing.err;
}

// ctl saves a snapshot and loads it; a handset starts from one; ctl begins
// and ends a recording of a handset whose monitor waits already.
TEST_F(ReplayTest, SnapshotsAndRecordingsThroughTheConsole) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = ServeUrl(serve);
  ASSERT_TRUE(Registered(url));
  EXPECT_EQ(Ctl(url, {"set", "--dword", "HKCU", "Software\\Demo", "Counter", "9"}).status, 0);
  EXPECT_EQ(Ctl(url, {"remove", "\\ZVV0:"}).status, 0);
  std::string snap = m_dir + "/phone.snapshot";
  Outcome saved = Ctl(url, {"snapshot", "save", snap});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_TRUE(Has(Slurp(snap), "\nabsent \\ZVV0:\n")) << Slurp(snap);

  std::string file = m_dir + "/live.handset";
  Outcome started = Ctl(url, {"record", "start", file});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(Ctl(url, {"record", "start", file}).status, 1);  // one at a time
  EXPECT_EQ(Ctl(url, {"restore", "\\ZVV0:"}).status, 0);
  EXPECT_EQ(Ctl(url, {"call", "hivegate", "GetVersionInfo", "Radio"}).status, 0);
  EXPECT_EQ(Ctl(url, {"snapshot", "load", snap}).status, 0);
  EXPECT_EQ(Ctl(url, {"call", "hivegate", "GetVersionInfo", "Radio"}).status, 0);
  Outcome stopped = Ctl(url, {"record", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Ctl(url, {"record", "stop"}).status, 1);
  // A snapshot that does not read is the user's input.
  std::string bad = m_dir + "/bad.snapshot";
  Write(bad, "handset-snapshot 1\nkeyboard sideways\n");
  Outcome refused = Ctl(url, {"snapshot", "load", bad});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, bad + ":2: keyboard takes out or in")) << refused.err;
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait().status, 0);

  std::string recording = Slurp(file);
  EXPECT_TRUE(Has(recording, "\nhost serve monitor running\n")) << recording;
  EXPECT_TRUE(Has(recording, " snapshot \"handset-snapshot 1\\n")) << recording;
  Outcome replayed = Replay({file});
  EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;

  Outcome call =
      RunChild(HandsetArgv({"--snapshot", snap, "hivegate", "RegistryGetDword", "HKCU", "Software\\Demo", "Counter"}));
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_TRUE(Has(call.out, "*pValue = 9")) << call.out;
  Outcome both =
      RunChild(HandsetArgv({"--snapshot", snap, "--registry", m_dir + "/p.reg", "quillonlink", "GetSensor", "1"}));
  EXPECT_EQ(both.status, 2);
  EXPECT_TRUE(Has(both.err, "give one of them")) << both.err;
  // serve starts from one too.
  ChildProcess fromSnapshot(HandsetArgv({"serve", "--snapshot", snap}), Live());
  std::string second = ServeUrl(fromSnapshot);
  nlohmann::json state = nlohmann::json::parse(Ctl(second, {"state"}).out, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["devices"][3]["present"], false) << state.dump();
  EXPECT_EQ(Ctl(second, {"get", "HKCU", "Software\\Demo", "Counter"}).out, "dword 9 (0x00000009)\n");
  fromSnapshot.Signal(SIGTERM);
  EXPECT_EQ(fromSnapshot.Wait().status, 0);

  Outcome badStart = RunChild(HandsetArgv({"--snapshot", bad, "quillonlink", "GetSensor", "1"}));
  EXPECT_EQ(badStart.status, 1);
  EXPECT_TRUE(Has(badStart.err, bad + ":2:")) << badStart.err;
}

}  // namespace
