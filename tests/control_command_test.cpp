// handset serve and handset ctl run as a user runs them: the console drives a
// live handset (and a host started with HANDSET_CONTROL), its exit codes say
// what happened, and the live handset ends cleanly on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "live_handset.h"
#include "raw_http.h"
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

// An endpoint of the test's own on a free loopback port, for answers no
// handset gives: it takes one connection, reads the request (its head and
// the body its Content-Length announces), writes `reply` as it is, or hangs
// up when that is empty, and closes.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(std::string reply) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listener, 1) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, reply = std::move(reply)] { Serve(reply); });
  }
  ~FakeEndpoint() {
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/?token=00"; }
  bool Listening() const { return m_port != 0; }

 private:
  static bool Readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(testsupport::kWaitLimitMs)) == 1;
  }

  void Serve(const std::string& reply) {
    if (!Readable(m_listener)) return;
    int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buffer[4096];
    size_t head = std::string::npos, wanted = 0;
    while (head == std::string::npos || request.size() < head + 4 + wanted) {
      ssize_t n = Readable(fd) ? ::read(fd, buffer, sizeof(buffer)) : -1;
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      if (head == std::string::npos && (head = request.find("\r\n\r\n")) != std::string::npos) {
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head) wanted = std::stoul(request.substr(at + 16));
      }
    }
    if (!reply.empty()) (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  }

  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

// An HTTP answer as the fake endpoint writes it.
std::string Answer(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

class ConsoleTest : public testsupport::TempDirTest {
 protected:
  ConsoleTest() : TempDirTest("handset-ctl") {}
};

TEST_F(ConsoleTest, TheConsoleDrivesALiveHandsetThatSavesAndEndsCleanlyOnASignal) {
  std::string reg = m_dir + "/phone.reg";
  ChildProcess serve(HandsetArgv({"serve", "--registry", reg, "--listen", "127.0.0.1:0"}), Live());
  std::string url = ServeUrl(serve);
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
  } numbers[] = {{"010", "dword 10 (0x0000000A)"},
                 {"09", "dword 9 (0x00000009)"},
                 {"0X1f", "dword 31 (0x0000001F)"},
                 {"4294967295", "dword 4294967295 (0xFFFFFFFF)"}};
  for (const auto& row : numbers) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(Ctl(url, {"set", "--dword", "HKCU", "Software\\Demo", "Number", row.given}).out,
              std::string("HKCU\\Software\\Demo Number = ") + row.stored + "\n");
    EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Number"}).out, std::string(row.stored) + "\n");
  }
  EXPECT_EQ(Ctl(url, {"set", "--dword", "HKCU", "Software\\Demo", "Counter", "0x10"}).out,
            "HKCU\\Software\\Demo Counter = dword 16 (0x00000010)\n");
  EXPECT_EQ(Ctl(url, {"set", "--string", "HKCU", "Software\\Demo", "Label", "42"}).out,
            "HKCU\\Software\\Demo Label = string \"42\"\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Counter"}).out, "dword 16 (0x00000010)\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Label"}).out, "string \"42\"\n");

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
      {"a value that is not there",
       url,
       {"get", "HKCU", "Software\\Demo", "Nothing"},
       1,
       "no HKEY_CURRENT_USER\\Software\\Demo value \"Nothing\""},
      {"a bad argument of a call", url, {"call", "quillonlink", "GetSensor", "12x"}, 2},
      {"a URL without its token", url.substr(0, url.find('?')), {"state"}, 2},
      {"a wrong token", badToken, {"state"}, 1, "the endpoint refused the request (401): "},
      {"nothing listening",
       "http://127.0.0.1:1/?token=00",
       {"state"},
       1,
       "cannot reach 127.0.0.1:1: connection refused"},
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

// set writes the type asked for or the type the value has, never a guess;
// get shows the type; roots are taken as the command takes them; and every
// refusal is one line in words with the command's status: 0 done, 1 the
// handset could not do it, 2 a usage error. The rows run in order, on one
// live handset.
TEST_F(ConsoleTest, TheConsoleKeepsTypesTakesTheCommandsRootsAndSaysEveryErrorInWords) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = ServeUrl(serve);
  ASSERT_TRUE(Registered(url)) << serve.Out();
  const std::string host = "http://127.0.0.1", query = url.substr(url.find('/', 7));
  const std::string versions = "Software\\Zorvane\\Versions", cust = "Software\\Zorvane\\APP_CUST",
                    demo = "Software\\Demo";
  const std::string help = "usage: handset ctl [--url-file FILE] VERB";  // a help text begins so
  const struct {
    const char* name;
    std::string first;  // what follows ctl: the URL, mostly
    std::vector<std::string> args;
    int status;
    std::string out;   // all of standard output (of a help, its beginning)
    std::string says;  // a part of the one error line; none when empty
  } rows[] = {
      {"a port beyond 16 bits", host + ":65536" + query, {"state"}, 2, "", "the URL's port '65536' is not a port"},
      {"a port too long for any number", host + ":99999999999" + query, {"state"}, 2, "", "port '99999999999'"},
      {"port 0", host + ":0" + query, {"state"}, 2, "", "port '0'"},
      {"a port with a sign", host + ":+80" + query, {"state"}, 2, "", "port '+80'"},
      {"a port that is no number", host + ":http" + query, {"state"}, 2, "", "port 'http'"},
      {"a host that is none", "http://u@127.0.0.1:1/?token=00", {"state"}, 2, "", "host 'u@127.0.0.1'"},
      {"a host off this machine", "http://192.0.2.1:1/?token=00", {"state"}, 2, "", "is not 127.0.0.1 or localhost"},

      {"a root by its short name", url, {"get", "HKLM", versions, "Radio"}, 0, "string \"RADIO 7.12.2.8\"\n", ""},
      {"a root by its index", url, {"get", "2", versions, "Radio"}, 0, "string \"RADIO 7.12.2.8\"\n", ""},
      {"a root by its full name",
       url,
       {"get", "hkey_local_machine", versions, "Radio"},
       0,
       "string \"RADIO 7.12.2.8\"\n",
       ""},
      {"a dword shows its type", url, {"get", "2", cust, "DeviceType"}, 0, "dword 3 (0x00000003)\n", ""},
      {"an index beyond the roots", url, {"get", "4", versions, "Radio"}, 2, "", "unknown root '4'"},
      {"an index beyond 32 bits", url, {"get", "99999999999", versions, "Radio"}, 2, "", "unknown root '99999999999'"},
      {"an index with more after it", url, {"get", "2x", versions, "Radio"}, 2, "", "unknown root '2x'"},
      {"a root of no name", url, {"set", "--dword", "HKXX", demo, "Fresh", "1"}, 2, "", "unknown root 'HKXX'"},

      {"a string stays a string",
       url,
       {"set", "HKLM", versions, "Radio", "8"},
       0,
       "HKLM\\Software\\Zorvane\\Versions Radio = string \"8\"\n",
       ""},
      {"and reads back as one", url, {"get", "2", versions, "Radio"}, 0, "string \"8\"\n", ""},
      {"a dword stays a dword: text is refused",
       url,
       {"set", "2", cust, "DeviceType", "three"},
       2,
       "",
       "bad number 'three'"},
      {"and the dword is left alone", url, {"get", "HKLM", cust, "DeviceType"}, 0, "dword 3 (0x00000003)\n", ""},
      {"a dword stays a dword: a number is stored",
       url,
       {"set", "HKEY_LOCAL_MACHINE", cust, "DeviceType", "0x2A"},
       0,
       "HKLM\\Software\\Zorvane\\APP_CUST DeviceType = dword 42 (0x0000002A)\n",
       ""},
      {"--string changes the type",
       url,
       {"set", "--string", "2", cust, "DeviceType", "42"},
       0,
       "HKLM\\Software\\Zorvane\\APP_CUST DeviceType = string \"42\"\n",
       ""},
      {"a string 42 is no dword 42", url, {"get", "2", cust, "DeviceType"}, 0, "string \"42\"\n", ""},

      {"a new value without its type",
       url,
       {"set", "1", demo, "Fresh", "5"},
       2,
       "",
       "HKCU\\Software\\Demo Fresh is a new value: give its type (--dword, --string, ...)"},
      {"a value that is not there",
       url,
       {"get", "HKCU", demo, "Fresh"},
       1,
       "",
       "no HKEY_CURRENT_USER\\Software\\Demo value \"Fresh\""},
      {"--dword beyond 32 bits",
       url,
       {"set", "--dword", "1", demo, "Fresh", "4294967296"},
       2,
       "",
       "number '4294967296' for the dword HKCU\\Software\\Demo Fresh does not fit 32 bits"},
      {"--dword beyond 32 bits in hex",
       url,
       {"set", "--dword", "1", demo, "Fresh", "0x100000000"},
       2,
       "",
       "'0x100000000'"},
      {"--dword of text", url, {"set", "--dword", "1", demo, "Fresh", "-1"}, 2, "", "bad number '-1'"},
      {"--dword makes a new dword",
       url,
       {"set", "--dword", "1", demo, "Fresh", "07"},
       0,
       "HKCU\\Software\\Demo Fresh = dword 7 (0x00000007)\n",
       ""},
      {"which then keeps its type, no octal",
       url,
       {"set", "HKCU", demo, "Fresh", "010"},
       0,
       "HKCU\\Software\\Demo Fresh = dword 10 (0x0000000A)\n",
       ""},
      {"--string makes a new string",
       url,
       {"set", "--string", "1", demo, "Text", "0x10"},
       0,
       "HKCU\\Software\\Demo Text = string \"0x10\"\n",
       ""},
      {"set without its arguments", url, {"set", "--dword", "1", demo}, 2, "", "usage: ctl set [--dword|--string|"},

      {"ctl --help", "--help", {}, 0, help, ""},
      {"ctl URL --help", url, {"--help"}, 0, help, ""},
      {"ctl URL -h", url, {"-h"}, 0, help, ""},
      {"help before the URL is read", "127.0.0.1", {"--help"}, 0, help, ""},
      {"an unknown verb", url, {"--verbose"}, 2, "", "unknown ctl verb '--verbose'"},

      // The endpoint's words reach the terminal escaped.
      {"the endpoint's error text escaped",
       url,
       {"remove", "X\x1b[2J"},
       2,
       "",
       "no device \"X\\x1B[2J\" (the handset has"},
  };
  const std::string token = url.substr(url.find("token=") + 6);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Ctl(row.first, row.args);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    // A refused URL's message never shows its token.
    EXPECT_EQ(o.err.find(token), std::string::npos) << o.err;
    if (row.out == help) {
      EXPECT_EQ(o.out.rfind(help, 0), 0u) << o.out;
    } else {
      EXPECT_EQ(o.out, row.out);
    }
    if (row.says.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_TRUE(Has(o.err, row.says)) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
    }
  }
  ASSERT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.Wait().status, 0);
}

// Answers no handset gives, from an endpoint of the test's own: each is one
// line of words and exit 1, and none ends the console by surprise.
TEST_F(ConsoleTest, AnAnswerTheConsoleCannotUseIsSaidInWords) {
  const std::string demo = "Software\\Demo";
  const struct {
    const char* name;
    std::string reply;  // empty: the endpoint hangs up
    std::vector<std::string> args;
    std::string says;  // a part of the error line
    std::string notSaid = "";
  } rows[] = {
      {"a hang-up", "", {"state"}, "the endpoint closed the connection", "(Read)"},
      {"an error that is not a text",
       Answer("500 Internal Server Error", R"({"error": 5})"),
       {"state"},
       "the endpoint failed the request (500)",
       ": 5"},
      {"an error with control characters",
       Answer("403 Forbidden", "{\"error\": \"no\\u001b[2J\"}"),
       {"state"},
       "the endpoint refused the request (403): no\\x1B[2J"},
      {"a refused log, its error not a text",
       Answer("401 Unauthorized", R"({"error": [1]})"),
       {"log"},
       "the endpoint refused the request (401)",
       "["},
      {"a refused log, in words",
       Answer("401 Unauthorized", R"({"error": "a valid token is needed"})"),
       {"log"},
       "the endpoint refused the request (401): a valid token is needed"},
      {"an answer that is not JSON",
       Answer("200 OK", "<html>"),
       {"state"},
       "the endpoint's answer is not a JSON object"},
      {"a value of no type",
       Answer("200 OK", R"({"dword": "7"})"),
       {"get", "HKCU", demo, "Counter"},
       "the endpoint's answer carries no value"},
      {"a dword beyond 32 bits",
       Answer("200 OK", R"({"dword": 4294967296})"),
       {"get", "HKCU", demo, "Counter"},
       "the endpoint's answer carries no value"},
      {"a call of a field of the wrong type",
       Answer("200 OK", R"({"interface": 5})"),
       {"call", "quillonlink", "GetSensor", "1"},
       "the endpoint's answer is not a call's JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeEndpoint endpoint(row.reply);
    ASSERT_TRUE(endpoint.Listening());
    Outcome o = Ctl(endpoint.Url(), row.args);
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_TRUE(Has(o.err, row.says)) << o.err;
    if (!row.notSaid.empty()) {
      EXPECT_FALSE(Has(o.err, row.notSaid)) << o.err;
    }
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos) << o.err;
  }
}

// The console's exit status follows how the endpoint judged the request: a
// request it takes as malformed, or a body over its limit, is a usage error
// (2); one it refuses or fails, 1.
TEST_F(ConsoleTest, TheConsolesStatusIsTheEndpointsJudgementOfTheRequest) {
  const struct {
    const char* statusLine;
    int status;
  } rows[] = {
      {"400 Bad Request", 2}, {"413 Payload Too Large", 2},     {"403 Forbidden", 1},
      {"409 Conflict", 1},    {"500 Internal Server Error", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.statusLine);
    FakeEndpoint endpoint(Answer(row.statusLine, R"({"error": "judged so", "status": 0})"));
    ASSERT_TRUE(endpoint.Listening());
    Outcome o = Ctl(endpoint.Url(), {"set", "--string", "HKCU", "Software\\Demo", "Name", "text"});
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_TRUE(Has(o.err, "judged so")) << o.err;
  }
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
      {{"ctl"}, "ctl needs the endpoint's URL: set HANDSET_URL, or give --url-file FILE (handset ctl --help)"},
      {{"ctl", "127.0.0.1:1", "state"}, "not a handset endpoint's URL (http://127.0.0.1:PORT/?token=...)"},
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
  std::string url = ServeUrl(serve);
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

TEST_F(ConsoleTest, AFaultSetFromTheConsoleIsWhatTheServersSeeUntilItIsCleared) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = ServeUrl(serve);
  ASSERT_TRUE(Registered(url)) << serve.Out();
  const std::string kFail = "IOCTL_ZVR_GETALL_DRIVER_VERSION IO control Fail.";

  Outcome set = Ctl(url, {"fault", "\\ZVV0:", "error", "5", "--code", "0xF020000C", "--delay", "5ms"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(Has(set.out, "\\ZVV0: answers requests 0xF020000C after 5 ms with error 5")) << set.out;
  Outcome state = Ctl(url, {"state"});
  bool shown = false;
  nlohmann::json parsed = nlohmann::json::parse(state.out);
  for (const auto& device : parsed["devices"])
    if (device["name"] == "\\ZVV0:")
      shown = device["fault"] == nlohmann::json({{"code", 0xF020000C}, {"error", 5}, {"delayMs", 5}});
  EXPECT_TRUE(shown) << state.out;
  Outcome failing = Ctl(url, {"call", "hivegate", "GetVersionInfo", "Radio"});
  EXPECT_EQ(failing.status, 0) << failing.err;
  EXPECT_TRUE(Has(failing.out, kFail)) << failing.out;
  EXPECT_TRUE(Has(failing.out, "pszData = (not written)")) << failing.out;

  Outcome cleared = Ctl(url, {"fault", "\\ZVV0:", "clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  Outcome working = Ctl(url, {"call", "hivegate", "GetVersionInfo", "Radio"});
  EXPECT_FALSE(Has(working.out, kFail)) << working.out;
  EXPECT_TRUE(Has(working.out, "pszData = \"RADIO 7.12.2.8\"")) << working.out;

  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } refused[] = {
      {{"fault", "NOPE:", "error", "5"}, 2, "no device \"NOPE:\" (the handset has"},
      {{"fault", "ZVU0:", "error"}, 2, "usage: ctl URL fault"},
      {{"fault", "ZVU0:", "error", "010x"}, 2, "bad number '010x'"},
      {{"fault", "ZVU0:", "error", "5", "--code"}, 2, "usage: ctl URL fault"},
      {{"fault", "ZVU0:", "clear", "now"}, 2, "usage: ctl URL fault"},
      {{"fault", "ZVU0:", "delay", "99999999"}, 2, "a fault's delay is at most 60000 ms"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.args[1] + " " + row.args[2]);
    Outcome r = Ctl(url, row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_TRUE(Has(r.err, row.says)) << r.err;
  }
  ASSERT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.Wait().status, 0);
}

TEST_F(ConsoleTest, TheLogFollowsTheDebugOutputUntilInterrupted) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = ServeUrl(serve);
  ASSERT_TRUE(Registered(url)) << serve.Out();
  ChildProcess log(HandsetArgv({"ctl", "log"}), ChildOptions().Env({"HANDSET_URL=" + url}));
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
  // The application's Hivegate count is the application's.
  Outcome initialize = Ctl(url, {"call", "hivegate", "Initialize"});
  EXPECT_EQ(initialize.status, 2);
  EXPECT_TRUE(Has(initialize.err, "started with HANDSET_CONTROL")) << initialize.err;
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

namespace {

// The token goes where only its owner reads it: serve writes the URL to a
// new 0600 file, ctl reads it from there or from HANDSET_URL, and one on
// ctl's command line still works but is warned about.
TEST_F(ConsoleTest, TheTokenTravelsInAFileOrTheEnvironmentAndACommandLineIsWarnedAbout) {
  const std::string file = m_dir + "/endpoint.url";
  ChildProcess serve(HandsetArgv({"serve", "--url-file", file}), Live());
  std::string url = ServeUrl(serve);
  struct stat st = {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(file), url + "\n");

  Outcome fromFile = RunChild(HandsetArgv({"ctl", "--url-file", file, "slide", "out"}));
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.err, "");
  Outcome fromArgv = RunChild(HandsetArgv({"ctl", url, "state"}));
  EXPECT_EQ(fromArgv.status, 0) << fromArgv.err;
  EXPECT_TRUE(Has(fromArgv.err, "warning: a URL on the command line shows its token to every user")) << fromArgv.err;
  Outcome missing = RunChild(HandsetArgv({"ctl", "--url-file", m_dir + "/none", "state"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(Has(missing.err, "cannot read the URL file")) << missing.err;

  // A file that is there already is never written over.
  Outcome second = RunChild(HandsetArgv({"serve", "--url-file", file}));
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(Has(second.err, "cannot create the URL file")) << second.err;
  EXPECT_EQ(Slurp(file), url + "\n");

  ASSERT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.Wait().status, 0);
}

// serve's standard output a pipe nobody reads: the endpoint goes on
// answering calls whose lines have nowhere to go, and a signal still ends
// the session at once.
TEST_F(ConsoleTest, AServeWhoseOutputNobodyReadsGoesOnAnsweringAndEndsOnASignal) {
  const std::string file = m_dir + "/endpoint.url";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = HandsetArgv({"serve", "--url-file", file});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = {"CEPLATFORM_WAIT_LIMIT_MS=0"};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("CEPLATFORM_WAIT_LIMIT_MS=", 0) != 0) variables.push_back(*e);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string url;
  for (DWORD waited = 0; waited < testsupport::kWaitLimitMs && url.empty(); waited += 20) {
    std::string text = Slurp(file);
    if (!text.empty() && text.back() == '\n') url = text.substr(0, text.size() - 1);
    else ::usleep(20000);
  }
  ASSERT_FALSE(url.empty()) << "serve wrote no URL";
  size_t colon = url.find(':', 7), slash = url.find('/', colon);
  int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  std::string token = url.substr(url.find("token=") + 6);

  // Far more lines than a pipe and the queue hold, each of its call.
  for (int i = 0; i < 1500; ++i) {
    std::string body = R"({"server": "quillonlink", "method": "DebugOutput", "args": ["call )" + std::to_string(i) +
                       " " + std::string(1000, 'x') + "\"]}";
    std::string request = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
    testsupport::Connection c(port);
    ASSERT_TRUE(c.Open() && c.Send(request)) << "call " << i;
    ASSERT_EQ(testsupport::StatusOf(c.Read()), 200) << "call " << i;
  }

  // The output read again, to its end; the reader says when the line on
  // the drop has come.
  const std::string kSaid = "lines of output were dropped";
  std::string printed;
  std::atomic<bool> said{false};
  std::thread reader([&] {
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p = {out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      ssize_t n = ::read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      printed.append(buffer, static_cast<size_t>(n));
      if (printed.find(kSaid) != std::string::npos) said = true;
    }
  });
  // Once the queue has gone out the output is said to have lost lines.
  for (DWORD waited = 0; waited < testsupport::kWaitLimitMs && !said; waited += 20) ::usleep(20000);
  EXPECT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  for (DWORD waited = 0; waited < testsupport::kWaitLimitMs; waited += 20) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    status = -1;
    ::usleep(20000);
  }
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  testsupport::JoinWithin(reader, "reading serve's output");
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve did not end on SIGTERM: " << status;

  // The line that says so comes after every line queued before the drop, in
  // their order; the lines dropped are gone.
  size_t at = printed.find(kSaid);
  ASSERT_NE(at, std::string::npos) << printed.size() << " bytes, none saying lines were dropped";
  std::vector<int> calls;
  size_t late = 0;
  const std::string mark = "[debug] call ";
  for (size_t p = printed.find(mark); p != std::string::npos; p = printed.find(mark, p + 1)) {
    if (p > at) ++late;
    calls.push_back(std::stoi(printed.substr(p + mark.size())));
  }
  EXPECT_EQ(late, 0u) << "lines queued before the drop came after the line that says so";
  EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end(), std::greater_equal<>()), calls.end())
      << "the lines came out of their order, or twice";
  EXPECT_LT(calls.size(), 1500u) << "nothing was dropped";
  EXPECT_GT(calls.size(), 0u);
}

}  // namespace

namespace {

// Every type from the console: set with its option, printed with its type,
// kept when set again without one, and deleted.
TEST_F(ConsoleTest, EveryTypeIsSetPrintedKeptAndDeletedFromTheConsole) {
  ChildProcess serve(HandsetArgv({"serve"}), Live());
  std::string url = ServeUrl(serve);
  const std::string key = "Software\\Types";
  const struct {
    std::vector<std::string> set;  // after "set"
    std::string printed;           // what get prints
  } rows[] = {
      {{"--expand-string", "HKCU", key, "E", "%TEMP%"}, "expand-string \"%TEMP%\""},
      {{"--multi-string", "HKCU", key, "M", "one", "two"}, "multi-string [\"one\", \"two\"]"},
      {{"HKCU", key, "M", "three"}, "multi-string [\"three\"]"},  // kept its type
      {{"--qword", "HKCU", key, "Q", "0x0102030405060708"}, "qword 72623859790382856 (0x0102030405060708)"},
      {{"--dword-big-endian", "HKCU", key, "B", "5"}, "dword-big-endian 5 (0x00000005)"},
      {{"--binary", "HKCU", key, "Bin", "00,ff,10"}, "binary 00 ff 10"},
      {{"HKCU", key, "Bin", "0102"}, "binary 01 02"},
      {{"--type", "42", "HKCU", key, "X", "ab"}, "type 42 ab"},
      {{"HKCU", key, "X", "cd"}, "type 42 cd"},  // a type with no option of its own, kept
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.printed);
    std::vector<std::string> set = {"set"};
    set.insert(set.end(), row.set.begin(), row.set.end());
    Outcome o = Ctl(url, set);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, " = " + row.printed)) << o.out;
    std::string name = row.set[row.set.size() - (row.set[0] == "--multi-string" ? 2 : 1) - 1];
    EXPECT_EQ(Ctl(url, {"get", "HKCU", key, name}).out, row.printed + "\n");
  }
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"set", "--qword", "HKCU", key, "Q", "18446744073709551616"}, "a number of 64 bits"},
      {{"set", "--binary", "HKCU", key, "Bin", "0g"}, "hexadecimal digits"},
      {{"set", "--string", "HKCU", key, "S", "a", "b"}, "usage: ctl set"},
      {{"delete", "HKCU", key}, "usage: ctl delete ROOT KEY NAME"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.says);
    Outcome o = Ctl(url, row.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(Has(o.err, row.says)) << o.err;
  }
  Outcome deleted = Ctl(url, {"delete", "HKCU", key, "X"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  Outcome gone = Ctl(url, {"get", "HKCU", key, "X"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Has(gone.err, "no HKEY_CURRENT_USER\\Software\\Types value \"X\"")) << gone.err;
  EXPECT_EQ(Ctl(url, {"delete-key", "HKCU", key}).status, 0);
  EXPECT_EQ(Ctl(url, {"get", "HKCU", key, "M"}).status, 1);
  EXPECT_EQ(Ctl(url, {"delete-key", "HKCU", key}).status, 1) << "no such key";
  // A root is named as such, not as an empty key.
  Outcome root = Ctl(url, {"delete-key", "HKLM", ""});
  EXPECT_EQ(root.status, 1);
  EXPECT_TRUE(Has(root.err, "(403): a root key cannot be deleted: key HKEY_LOCAL_MACHINE")) << root.err;
  ASSERT_TRUE(serve.Signal(SIGTERM));
  EXPECT_EQ(serve.Wait().status, 0);
}

}  // namespace
