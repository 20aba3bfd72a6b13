// handset serve and handset ctl run as a user runs them: the console drives a
// live handset (and a host started with HANDSET_CONTROL), its exit codes say
// what happened, and the live handset ends cleanly on a signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::HandsetArgv;
using testsupport::Has;
using testsupport::Outcome;
using testsupport::RunChild;
using testsupport::Slurp;
using testsupport::Stream;

// A live handset's monitor waits for the keyboard for as long as the session
// lasts; the suite's limit on waits without one, which ends a test program
// that hangs, would end it once the session had been quiet that long on a
// slow machine. The test ends the child itself, so it has no deadline either
// (its Wait still has the wait limit), and it is killed when its test ends
// anyway.
ChildOptions Live() { return ChildOptions().Env({"CEPLATFORM_WAIT_LIMIT_MS=0"}).NoDeadline(); }

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::MakeTempDir("handset-ctl");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override { testsupport::RemoveTempDir(m_dir); }

  static Outcome Ctl(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ctl", url};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(HandsetArgv(argv));
  }

  // Starts handset serve and returns its URL, the first line it prints.
  static std::string Url(ChildProcess& serve) {
    EXPECT_TRUE(serve.WaitFor(Stream::Out, "\n")) << serve.Err();
    std::string out = serve.Out();
    return out.substr(0, out.find('\n'));
  }

  // Until the monitor's first wait has registered its key event, for at
  // most the wait limit.
  static bool Registered(const std::string& url) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
    do {
      Outcome state = Ctl(url, {"state"});
      nlohmann::json j = nlohmann::json::parse(state.out, nullptr, false);
      if (!j.is_discarded() && j["keyNotifications"]["made"].get<int>() > 0) return true;
      ::usleep(50000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  std::string m_dir;
};

TEST_F(ConsoleTest, TheConsoleDrivesALiveHandsetThatSavesAndEndsCleanlyOnASignal) {
  std::string reg = m_dir + "/phone.reg";
  ChildProcess serve(HandsetArgv({"serve", "--registry", reg, "--listen", "127.0.0.1:0"}), Live());
  std::string url = Url(serve);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_TRUE(Registered(url)) << serve.Out();

  Outcome state = Ctl(url, {"state"});
  ASSERT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(nlohmann::json::parse(state.out)["keyboard"]["out"], false);

  // The monitor sees a slide from the console, as an application would.
  Outcome slide = Ctl(url, {"slide", "out"});
  EXPECT_EQ(slide.status, 0) << slide.err;
  EXPECT_TRUE(serve.WaitFor(Stream::Out, "*pSlideOut = 1")) << serve.Out();

  // A number is read as the command reads every number: decimal, where a
  // leading zero is no octal mark, or 0x-hexadecimal.
  const struct {
    const char* given;
    const char* stored;
  } numbers[] = {{"010", "10"}, {"09", "9"}, {"0X1f", "31"}, {"4294967295", "4294967295"}};
  for (const auto& row : numbers) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(Ctl(url, {"set", "HKCU", "Software\\Demo", "Number", row.given}).out,
              std::string("HKCU\\Software\\Demo Number = ") + row.stored + "\n");
    EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Number"}).out, std::string(row.stored) + "\n");
  }
  EXPECT_EQ(Ctl(url, {"set", "HKCU", "Software\\Demo", "Counter", "0x10"}).out, "HKCU\\Software\\Demo Counter = 16\n");
  // Text that is no number in either form stays text.
  EXPECT_EQ(Ctl(url, {"set", "HKCU", "Software\\Demo", "Version", "1.2"}).out,
            "HKCU\\Software\\Demo Version = \"1.2\"\n");
  EXPECT_EQ(Ctl(url, {"set", "--string", "HKCU", "Software\\Demo", "Label", "42"}).out,
            "HKCU\\Software\\Demo Label = \"42\"\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Counter"}).out, "16\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Label"}).out, "42\n");

  Outcome call = Ctl(url, {"call", "quillonlink", "SetSensor", "5", "1"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_TRUE(Has(call.out, "IQuillonLink::SetSensor(dwSensorType=5, dwEnable=1)")) << call.out;
  EXPECT_TRUE(Has(call.out, "  -> S_OK (0x00000000)")) << call.out;
  // What follows ctl is the console's, options of the command's name too.
  Outcome dashes = Ctl(url, {"call", "quillonlink", "DebugOutput", "--registry"});
  EXPECT_EQ(dashes.status, 0) << dashes.err;
  EXPECT_TRUE(Has(dashes.out, "IQuillonLink::DebugOutput(pszText=\"--registry\")")) << dashes.out;

  // Without the version driver, GetVersionInfo goes the other way.
  EXPECT_EQ(Ctl(url, {"remove", "\\ZVV0:"}).status, 0);
  Outcome version = Ctl(url, {"call", "hivegate", "GetVersionInfo", "Radio"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(Has(version.out, "RADIO 7.12.2.8")) << version.out;
  EXPECT_EQ(Ctl(url, {"restore", "\\ZVV0:"}).status, 0);

  // Exit codes: usage errors here or as the endpoint judges them are 2; an
  // endpoint that cannot be reached or refuses is 1.
  std::string badToken = url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0");
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    int status;
    const char* says = "";  // a part of the error line
  } rows[] = {
      {"an unknown verb", url, {"jump"}, 2},
      {"slide needs out or in", url, {"slide", "up"}, 2},
      {"an unknown device", url, {"remove", "XYZ0:"}, 2},
      {"a value that is not there", url, {"get", "HKCU", "Software\\Demo", "Nothing"}, 2},
      {"a bad argument of a call", url, {"call", "quillonlink", "GetSensor", "12x"}, 2},
      {"a URL without its token", url.substr(0, url.find('?')), {"state"}, 2},
      {"a wrong token", badToken, {"state"}, 1},
      {"nothing listening", "http://127.0.0.1:1/?token=00", {"state"}, 1},
      {"a number beyond 32 bits", url, {"set", "HKCU", "Software\\Demo", "Counter", "4294967296"}, 2, "'4294967296'"},
      {"a hexadecimal number beyond 32 bits",
       url,
       {"set", "HKCU", "Software\\Demo", "Counter", "0x100000000"},
       2,
       "'0x100000000'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Ctl(row.url, row.args);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    EXPECT_FALSE(o.err.empty());
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(Has(o.err, row.says)) << o.err;
  }

  ASSERT_TRUE(serve.Signal(SIGINT));
  Outcome served = serve.Wait();
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_TRUE(Has(served.out, "SIGINT received; ending the session")) << served.out;
  EXPECT_TRUE(Has(served.out, "IQuillonLink::EndEvent()")) << served.out;
  // The wait the stop ended is printed after the EndEvent that ended it.
  size_t end = served.out.find("IQuillonLink::EndEvent()", served.out.find("SIGINT received"));
  EXPECT_NE(served.out.find("[monitor] IQuillonLink::WaitEvent_QWERTY()", end), std::string::npos) << served.out;
  EXPECT_TRUE(Has(served.out, "to " + reg)) << served.out;
  std::string saved = Slurp(reg);
  EXPECT_TRUE(Has(saved, "\"Counter\"=dword:00000010")) << saved;
  EXPECT_TRUE(Has(saved, "\"IsSlideOut\"=dword:00000001")) << saved;
}

// serve takes its own options after it and nothing else; ctl's arguments are
// the console's; neither has a document for --json. Each refusal is one line
// and exit 2, before any handset is started.
TEST_F(ConsoleTest, ServeAndCtlTakeWhatTheirUsageSaysAndRefuseTheRest) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"serve", "--verbose"}, "usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT]"},
      {{"serve", "somewhere"}, "usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT]"},
      {{"serve", "--json"}, "usage: handset serve"},  // its options after it are its own
      {{"serve", "--registry"}, "--registry needs a value"},
      {{"serve", "--listen="}, "--listen needs a value"},
      {{"--json", "serve"}, "serve has no --json"},
      {{"--json", "ctl", "http://127.0.0.1:1/?token=00", "state"}, "ctl has no --json"},
      {{"--registry", "phone.reg", "ctl", "http://127.0.0.1:1/?token=00", "state"},
       "ctl reaches a handset that runs already"},
      {{"--listen", "127.0.0.1:0", "serve"}, "unknown option '--listen'"},  // serve's, after it
      {{"ctl"}, "ctl needs the endpoint's URL and a verb (handset ctl --help)"},
      {{"ctl", "127.0.0.1:1", "state"}, "the URL must start with http://"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.error);
    Outcome o = RunChild(HandsetArgv(row.args));
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(Has(o.err, row.error)) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  // Help, in each of its spellings and wherever the verb's options may be.
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } helps[] = {
      {{"serve", "--help"}, "usage: handset serve"},
      {{"--registry", m_dir + "/phone.reg", "serve", "--listen", "127.0.0.1:0", "help"}, "usage: handset serve"},
      {{"-h", "serve"}, "usage: handset serve"},
      {{"ctl", "-h"}, "usage: handset ctl"},
      {{"help", "ctl"}, "usage: handset ctl"},
  };
  for (const auto& row : helps) {
    SCOPED_TRACE(row.args.back());
    Outcome o = RunChild(HandsetArgv(row.args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(row.usage, 0), 0u) << o.out;
  }
}

// The live handset's monitor runs as a long-running application's does: after
// a stop it starts again, and while its keypad is away it keeps trying (a
// second apart) until the keypad is back and a slide reaches it.
TEST_F(ConsoleTest, TheLiveMonitorStartsAgainAfterAStopAndOutlastsItsKeypad) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = Url(serve);
  ASSERT_TRUE(Registered(url)) << serve.Out();
  EXPECT_EQ(Ctl(url, {"remove", "KBD1:"}).status, 0);
  EXPECT_EQ(Ctl(url, {"call", "quillonlink", "EndEvent"}).status, 0);
  // The stopped wait, the next one failing for want of a stop event, a new
  // period whose wait fails for want of the keypad, and another after it.
  ASSERT_TRUE(serve.WaitFor(Stream::Out, "[monitor] IQuillonLink::StartEvent()")) << serve.Out();
  auto starts = [&] {
    std::string out = serve.Out();
    size_t n = 0;
    for (size_t at = out.find("[monitor] IQuillonLink::StartEvent()"); at != std::string::npos;
         at = out.find("[monitor] IQuillonLink::StartEvent()", at + 1))
      ++n;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
  while (starts() < 3 && std::chrono::steady_clock::now() < deadline) ::usleep(50000);
  EXPECT_GE(starts(), 3u) << serve.Out();
  EXPECT_EQ(Ctl(url, {"restore", "KBD1:"}).status, 0);
  EXPECT_EQ(Ctl(url, {"slide", "out"}).status, 0);
  EXPECT_TRUE(serve.WaitFor(Stream::Out, "*pSlideOut = 1")) << serve.Out();
  ASSERT_TRUE(serve.Signal(SIGTERM));
  Outcome served = serve.Wait();
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_TRUE(Has(served.out, "SIGTERM received; ending the session")) << served.out;
}

TEST_F(ConsoleTest, TheLogFollowsTheDebugOutputUntilInterrupted) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = Url(serve);
  ASSERT_TRUE(Registered(url)) << serve.Out();
  ChildProcess log(HandsetArgv({"ctl", url, "log"}));
  // Lines written once the console says it follows reach it, and keep coming
  // until it is interrupted.
  ASSERT_TRUE(log.WaitFor(Stream::Err, "handset: following the debug output")) << log.Err();
  for (const char* text : {"from the console", "and once more"}) {
    Outcome call = Ctl(url, {"call", "quillonlink", "DebugOutput", text});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_TRUE(log.WaitFor(Stream::Out, std::string("] ") + text)) << log.Out() << log.Err();
  }
  EXPECT_TRUE(Has(log.Out(), "[quillonlink ")) << log.Out();
  ASSERT_TRUE(log.Signal(SIGINT));
  Outcome logged = log.Wait();
  EXPECT_EQ(logged.status, 0) << logged.err;
  ASSERT_TRUE(serve.Signal(SIGTERM));
  Outcome served = serve.Wait();
  EXPECT_EQ(served.status, 0) << served.err;
}

TEST_F(ConsoleTest, AHostStartedWithHandsetControlIsReachedToo) {
  ChildProcess watch(HandsetArgv({"watch"}), Live().Env({"HANDSET_CONTROL=127.0.0.1:0"}).InputOpen());
  ASSERT_TRUE(watch.WaitFor(Stream::Err, "handset: control endpoint at http://127.0.0.1:")) << watch.Err();
  std::string err = watch.Err();
  size_t at = err.find("http://");
  std::string url = err.substr(at, err.find('\n', at) - at);
  ASSERT_TRUE(Registered(url)) << watch.Out();
  EXPECT_EQ(Ctl(url, {"slide", "out"}).status, 0);
  EXPECT_TRUE(watch.WaitFor(Stream::Out, "*pSlideOut = 1")) << watch.Out();
  watch.Write("quit\n");
  Outcome watched = watch.Wait();
  EXPECT_EQ(watched.status, 0) << watched.err;

  // An address off the loopback is refused, and so the start.
  Outcome refused =
      RunChild(HandsetArgv({"quillonlink", "GetSensor", "1"}), ChildOptions().Env({"HANDSET_CONTROL=0.0.0.0:0"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err, "loopback")) << refused.err;
}

}  // namespace
