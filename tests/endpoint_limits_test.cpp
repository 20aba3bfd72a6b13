// The control endpoint under load and attack, on the loopback address of the
// test's own process: what a client without the token can make it hold (a
// head's size and field count, a deadline that bytes do not extend, the
// connections it keeps), the checks of a request's head (one Host, an Origin
// of its own, the body's type), and many clients at once calling both servers
// beside an application's own Hivegate calls. Plain sockets, so that each
// request is sent exactly as written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ceplatform_ext.h"
#include "comhost.h"
#include "handset.h"
#include "hivegate.h"
#include "raw_http.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using testsupport::BodyOf;
using testsupport::Connection;
using testsupport::StatusOf;

constexpr size_t kMaxBodyBytes = 1u << 20;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void Quiet(void*, const WCHAR*, size_t) {}

class EndpointLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceplat::SetDebugSink(Quiet, nullptr);
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
    Serve();
  }
  void TearDown() override {
    handset_serve_stop();
    handset_stop();
    ::unsetenv("HANDSET_REQUEST_DEADLINE_MS");
    ceplat::SetDebugSink(nullptr, nullptr);
  }

  void Serve() {
    char url[256] = "";
    ASSERT_EQ(handset_serve("127.0.0.1:0", url, sizeof(url)), 0u) << url;
    std::string u = url;
    size_t colon = u.find(':', 7), slash = u.find('/', colon);
    m_port = std::stoi(u.substr(colon + 1, slash - colon - 1));
    m_token = u.substr(u.find("token=") + 6);
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }

  // A whole request with the token and this endpoint's Host.
  std::string Request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& extra = "Content-Type: application/json\r\n") const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token + "\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // One request on a connection of its own; the whole answer.
  std::string Exchange(const std::string& request) {
    Connection c(m_port);
    EXPECT_TRUE(c.Open());
    EXPECT_TRUE(c.Send(request));
    return c.Read();
  }

  int m_port = 0;
  std::string m_token;
};

// A head too large in bytes or in fields is refused before anything of it
// is looked at, and one that never ends is cut off: nothing of it is kept.
TEST_F(EndpointLimitsTest, AHeadIsBoundedInBytesAndFieldsBeforeTheTokenIsRead) {
  std::string many;
  for (int i = 0; i < 150; ++i) many += "X-Field-" + std::to_string(i) + ": 1\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
  } rows[] = {
      {"150 fields", "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n" + many + "\r\n", 431},
      {"one field of 70 KiB",
       "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"a request line of 70 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n",
       431},
      {"100 fields and the token",
       "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token + "\r\n" +
           many.substr(0, many.find("X-Field-98:")) + "\r\n",
       200},
      {"101 fields and the token",
       "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token + "\r\n" +
           many.substr(0, many.find("X-Field-99:")) + "\r\n",
       431},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c(m_port);
    ASSERT_TRUE(c.Open());
    c.Send(row.head);
    std::string answer = c.Read();
    EXPECT_EQ(StatusOf(answer), row.status) << answer.substr(0, 200);
    if (row.status != 200) {
      EXPECT_TRUE(json::parse(BodyOf(answer), nullptr, false)["error"].is_string());
    }
  }

  // Fields sent for ever: the endpoint closes the connection once the
  // limit is passed (what the sender counts includes both sockets' buffers).
  Connection endless(m_port);
  ASSERT_TRUE(endless.Open());
  ASSERT_TRUE(endless.Send("GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n"));
  size_t sent = 0;
  std::string field = "X-Filler: " + std::string(90, 'f') + "\r\n";
  while (sent < (64u << 20) && endless.Send(field)) sent += field.size();
  EXPECT_LT(sent, 16u << 20) << "the endpoint kept reading fields";
}

// A client that sends its head a byte at a time is cut off at the request
// deadline, however steadily the bytes come; meanwhile, and with hundreds of
// idle connections open, a client with the token is answered.
TEST_F(EndpointLimitsTest, SlowAndIdleClientsNeitherOutlastTheDeadlineNorStallTheEndpoint) {
  handset_serve_stop();
  ::setenv("HANDSET_REQUEST_DEADLINE_MS", "400", 1);
  Serve();
  std::string head = "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";

  // One byte every 20 ms would take 4 s for the whole head.
  Connection dribbling(m_port);
  ASSERT_TRUE(dribbling.Open());
  size_t sent = 0;
  while (sent < head.size() && dribbling.Send(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(sent, head.size()) << "the endpoint waited for the whole slow head";

  // 100 slow clients that keep sending, and 300 that send nothing.
  std::vector<std::unique_ptr<Connection>> slow, idle;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Connection>(m_port));
    slow.back()->Send("GET /api/state HTTP/1.1\r\n");
  }
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Connection>(m_port));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& c : slow) c->Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int i = 0; i < 5; ++i) {
    std::string answer = Exchange(Request("GET", "/api/state"));
    EXPECT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
  }
  stop = true;
  trickle.join();
}

// The head and the body share one deadline, from when the endpoint starts
// waiting for the request: a body that dribbles in after a head sent late is
// cut off at that same deadline, not given a deadline of its own.
TEST_F(EndpointLimitsTest, ABodyAfterALateHeadIsCutOffAtTheHeadsDeadline) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kDeadline = std::chrono::milliseconds(2000), kHeadAfter = std::chrono::milliseconds(1400);
  handset_serve_stop();
  ::setenv("HANDSET_REQUEST_DEADLINE_MS", std::to_string(kDeadline.count()).c_str(), 1);
  Serve();
  Connection late(m_port);
  ASSERT_TRUE(late.Open());
  Clock::time_point opened = Clock::now();
  std::this_thread::sleep_for(kHeadAfter);
  const std::string body = R"({"out": true})" + std::string(1000, ' ');
  std::string request = Request("POST", "/api/keyboard", body);
  ASSERT_TRUE(late.Send(request.substr(0, request.size() - body.size())));
  // A byte every 20 ms: the whole body would take 20 s.
  size_t sent = 0;
  while (sent < body.size() && late.Send(body.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened);
  EXPECT_LT(sent, body.size()) << "the endpoint waited for the whole slow body";
  // Cut at the one deadline (plus the moment a write takes to fail), well
  // before a deadline counted again from the head.
  EXPECT_LT(lasted, kDeadline + (kHeadAfter / 2)) << "the body was given a deadline of its own";
  uint32_t out = 7;
  EXPECT_EQ(handset_get_dword(2, "System\\CurrentControlSet\\Keypad", "IsSlideOut", &out), 0u);
  EXPECT_EQ(out, 0u) << "a request cut off did something";
}

// The connections the endpoint keeps: a 65th that has not shown the token
// closes the oldest such one and no other; a 33rd that has shown it is
// answered and closed, as the room for those is full.
TEST_F(EndpointLimitsTest, TheRoomsForConnectionsWithAndWithoutTheTokenEndAtTheirBounds) {
  // No deadline closes an idle connection meanwhile.
  handset_serve_stop();
  ::setenv("HANDSET_REQUEST_DEADLINE_MS", "600000", 1);
  Serve();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 65; ++i) {
    idle.push_back(std::make_unique<Connection>(m_port));
    ASSERT_TRUE(idle.back()->Open()) << i;
  }
  EXPECT_TRUE(idle[0]->ClosedByPeer()) << "the 65th connection left the oldest open";
  for (int i : {1, 64}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(idle[i]->Send(Request("GET", "/api/state")));
    EXPECT_EQ(StatusOf(idle[i]->Read()), 200) << "a connection other than the oldest was closed";
  }
  idle.clear();

  // A fresh endpoint, whose rooms hold nothing of the above. Each of these
  // answers keeps its connection, until the room is full.
  handset_serve_stop();
  Serve();
  std::vector<std::unique_ptr<Connection>> trusted;
  for (int i = 0; i < 33; ++i) {
    SCOPED_TRACE(i + 1);
    trusted.push_back(std::make_unique<Connection>(m_port));
    ASSERT_TRUE(trusted.back()->Send(Request("GET", "/api/state")));
    std::string answer = trusted.back()->Read();
    ASSERT_EQ(StatusOf(answer), 200) << answer.substr(0, 300);
    std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    EXPECT_EQ(head.find("Connection: close") != std::string::npos, i == 32) << head;
  }
  EXPECT_TRUE(trusted.back()->ClosedByPeer()) << "the 33rd connection with the token was kept";
  ASSERT_TRUE(trusted.front()->Send(Request("GET", "/api/state")));
  EXPECT_EQ(StatusOf(trusted.front()->Read()), 200) << "the first connection with the token was not kept";
}

// The checks of a request's head, and a name any value PUT sets is one GET
// reads back.
TEST_F(EndpointLimitsTest, OneHostAnOwnOriginAndTheBodysTypeAreNeededAndRangesAreNotServed) {
  const std::string own = "http://" + Host();
  const struct {
    const char* name;
    std::string request;
    int status;
  } rows[] = {
      {"two Hosts",
       "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token +
           "\r\n\r\n",
       400},
      {"another origin",
       Request("POST", "/api/keyboard", R"({"out": true})",
               "Origin: http://elsewhere.example\r\nContent-Type: application/json\r\n"),
       403},
      {"the null origin", Request("GET", "/api/state", "", "Origin: null\r\n"), 403},
      {"a form's body", Request("POST", "/api/keyboard", R"({"out": true})", "Content-Type: text/plain\r\n"), 415},
      {"no body type", Request("POST", "/api/keyboard", R"({"out": true})", ""), 415},
      {"JSON for the profile's text", Request("PUT", "/api/registry", "Windows Registry Editor Version 5.00\r\n"), 415},
      // An origin that only begins with the endpoint's own is another.
      {"a longer port", Request("GET", "/api/state", "", "Origin: " + own + "0\r\n"), 403},
      {"a name after the port", Request("GET", "/api/state", "", "Origin: " + own + ".example\r\n"), 403},
      {"localhost with a longer port",
       Request("GET", "/api/state", "", "Origin: http://localhost:" + std::to_string(m_port) + "0\r\n"), 403},
      {"a path after the origin", Request("GET", "/api/state", "", "Origin: " + own + "/\r\n"), 403},
      {"its own origin", Request("GET", "/api/state", "", "Origin: " + own + "\r\n"), 200},
      {"JSON with its charset",
       Request("POST", "/api/keyboard", R"({"out": false})", "Content-Type: Application/JSON; charset=utf-8\r\n"), 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = Exchange(row.request);
    EXPECT_EQ(StatusOf(answer), row.status) << answer.substr(0, 300);
  }
  uint32_t out = 7;
  EXPECT_EQ(handset_get_dword(2, "System\\CurrentControlSet\\Keypad", "IsSlideOut", &out), 0u);
  EXPECT_EQ(out, 0u) << "a refused request slid the keyboard";

  // A range asked for is ignored: the whole answer, once.
  std::string whole = Exchange(Request("GET", "/api/registry", "", "Range: bytes=0-9,10-19,20-29\r\n"));
  EXPECT_EQ(StatusOf(whole), 200);
  EXPECT_EQ(whole.find("Content-Range"), std::string::npos);
  EXPECT_EQ(BodyOf(whole).rfind("Windows Registry Editor Version 5.00", 0), 0u);

  // The longest name PUT takes reads back with GET; a longer one is
  // refused by both.
  for (size_t length : {size_t(8192), size_t(8193)}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    json body = {{"root", "HKCU"}, {"key", "Software\\Demo"}, {"name", name}, {"dword", 5}};
    std::string put = Exchange(Request("PUT", "/api/registry/value", body.dump()));
    std::string get = Exchange(Request("GET", "/api/registry/value?root=HKCU&key=Software%5CDemo&name=" + name));
    EXPECT_EQ(StatusOf(put), length == 8192 ? 200 : 400) << put.substr(0, 300);
    EXPECT_EQ(StatusOf(get), length == 8192 ? 200 : 400) << get.substr(0, 300);
  }
}

// Many clients mixing every route, registry calls among them, while the
// application calls its own Hivegate object of the same module: every
// registry call succeeds and reads back what its client wrote. The endpoint
// initializes Hivegate once for its session and calls neither Initialize
// nor Uninitialize meanwhile, so the application's count is its own plus
// one.
TEST_F(EndpointLimitsTest, ManyClientsAndTheApplicationCallHivegateTogetherAndEveryCallSucceeds) {
  comhost::ServerModule module;
  std::string error;
  ASSERT_TRUE(module.Load(HIVEGATE_LIBRARY, error)) << error;
  comhost::ComPtr<IHivegate> gate(module.Create(CLSID_Hivegate, IID_IHivegate));
  ASSERT_TRUE(gate);
  LONG count = 0;
  ASSERT_EQ(gate->Initialize(&count), S_OK);
  EXPECT_EQ(count, 2) << "the application's Hivegate is not the endpoint's";

  constexpr int kClients = 8, kRounds = 40;
  std::atomic<int> failures{0};
  std::atomic<bool> clientsDone{false};
  std::thread application([&] {
    DWORD value = 0, result = 0;
    while (!clientsDone) {
      if (gate->RegistryGetDword(2, u"Software\\Zorvane\\APP_CUST", u"DeviceType", &value, &result) != S_OK ||
          result != 1 || value != 3)
        ++failures;
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      const std::string name = "Counter" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        json set = {{"server", "hivegate"},
                    {"method", "RegistrySetDword"},
                    {"args", {"HKCU", "Software\\Demo", name, std::to_string(i)}}};
        json get = {{"server", "hivegate"}, {"method", "RegistryGetDword"}, {"args", {"HKCU", "Software\\Demo", name}}};
        std::string a = Exchange(Request("POST", "/api/call", set.dump()));
        std::string b = Exchange(Request("POST", "/api/call", get.dump()));
        json answer = json::parse(BodyOf(b), nullptr, false);
        bool ok = StatusOf(a) == 200 && StatusOf(b) == 200 && answer.is_object() &&
                  answer["hresult"]["name"] == "S_OK" && answer["out"][0]["value"] == i;
        if (!ok) ++failures;
        // The other routes in between, reading and changing.
        const std::string others[] = {
            Request("GET", "/api/state"),
            Request("GET", "/api/registry/keys"),
            Request("GET", "/api/methods"),
            Request("POST", "/api/keyboard", i % 2 ? R"({"out": true})" : R"({"out": false})"),
            Request("POST", "/api/call", R"({"server": "quillonlink", "method": "GetSensor", "args": ["1"]})"),
            Request("PUT", "/api/registry/value",
                    json({{"root", "HKCU"}, {"key", "Software\\Demo"}, {"name", name + "s"}, {"string", "x"}}).dump())};
        if (StatusOf(Exchange(others[i % 6])) != 200) ++failures;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  clientsDone = true;
  application.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(gate->Uninitialize(&count), S_OK);
  EXPECT_EQ(count, 1) << "the endpoint's own Initialize";
  gate.Reset();
}

}  // namespace

namespace {

// The process's resident memory, in bytes.
size_t Resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// This process's CPU time (every thread), in seconds.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A body that nests deeper than any route takes is refused before it is
// parsed, so that brackets cost no more than their bytes: sixteen bodies of
// a MiB of "[" at once leave the process's memory much as it was.
TEST_F(EndpointLimitsTest, DeeplyNestedJsonIsRefusedBeforeItIsParsed) {
  const struct {
    const char* name;
    std::string body;
    int status;
  } rows[] = {
      {"32 levels", R"({"out": )" + std::string(31, '[') + std::string(31, ']') + "}", 400},
      {"33 levels", R"({"out": )" + std::string(32, '[') + std::string(32, ']') + "}", 400},
      {"brackets in a string", R"({"out": true, "x": ")" + std::string(100, '[') + R"("})", 400},
      {"a plain body", R"({"out": true})", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string answer = Exchange(Request("POST", "/api/keyboard", row.body));
    EXPECT_EQ(StatusOf(answer), row.status) << answer;
    bool deep = Has(BodyOf(answer), "more than 32 deep");
    EXPECT_EQ(deep, std::string(row.name) == "33 levels") << answer;
  }

  size_t before = Resident();
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([&] {
      std::string answer = Exchange(Request("POST", "/api/keyboard", std::string(kMaxBodyBytes - 16, '[')));
      if (StatusOf(answer) == 400 && Has(BodyOf(answer), "deep")) ++refused;
    });
  for (std::thread& t : clients) testsupport::JoinWithin(t, "the deep bodies");
  EXPECT_EQ(refused.load(), 16);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sixteen bodies are 16 MiB as they come in; parsed, they took over a GiB.
  // (A sanitizer keeps what is freed for a while, so there the figure says
  // nothing.)
  EXPECT_LT(Resident(), before + (96u << 20)) << "before " << before;
#else
  (void)before;
#endif
}

// The body's framing is Content-Length or "chunked" alone: any other
// transfer coding, or "chunked" beside a length, is refused and the
// connection closed, so that no body is ever read as the next request; a
// chunked body's trailer fields are never taken as the head's.
TEST_F(EndpointLimitsTest, OnlyChunkedOrALengthFramesABodyAndTrailersAreNoFields) {
  std::string head = "POST /api/keyboard HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token +
                     "\r\nContent-Type: application/json\r\n";
  std::string body = R"({"out": true})";
  std::string chunked = "d\r\n" + body + "\r\n0\r\n\r\n";
  std::string next = "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token + "\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } rows[] = {
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 200},
      {"Chunked, in another case", head + "Transfer-Encoding: Chunked\r\n\r\n" + chunked, 200},
      {"chunked, gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + body + next, 501},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked, 501},
      {"identity", head + "Transfer-Encoding: identity\r\n\r\n" + body + next, 501},
      {"two fields", head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 501},
      {"xchunked with a length",
       head + "Transfer-Encoding: xchunked\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 501},
      {"chunked with a length", head + "Transfer-Encoding: chunked\r\nContent-Length: 18\r\n\r\n" + chunked, 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection c(m_port);
    ASSERT_TRUE(c.Open());
    c.Send(row.request);
    std::string answer = c.Read();
    EXPECT_EQ(StatusOf(answer), row.status) << answer;
    if (row.status != 200) {
      EXPECT_TRUE(c.ClosedByPeer());
      EXPECT_EQ(answer.find("HTTP/1.1", 5), std::string::npos) << "a second answer: " << answer;
    }
  }

  // A trailer that names the body's type does not stand for a missing one.
  std::string untyped = "POST /api/keyboard HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + m_token +
                        "\r\nTransfer-Encoding: chunked\r\n\r\n" + "d\r\n" + body +
                        "\r\n0\r\nContent-Type: application/json\r\n\r\n";
  EXPECT_EQ(StatusOf(Exchange(untyped)), 415);
}

// Out of descriptors, the accept loop rests instead of spinning, and takes
// the waiting connections once descriptors are free again.
TEST_F(EndpointLimitsTest, OutOfDescriptorsTheAcceptLoopRestsAndRecovers) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> filler;
  rlimit tight = old;
  tight.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every descriptor but two taken: the client's socket gets one, the
  // endpoint's accept finds none.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(m_port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0) << std::strerror(errno);
  double cpu = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double spent = CpuSeconds() - cpu;
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Spinning, the loop took a whole core for that second.
  EXPECT_LT(spent, 0.5);
  std::string request = Request("GET", "/api/state", "", "");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  timeval limit{static_cast<time_t>(testsupport::kWaitLimitMs / 1000), 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  char answer[16] = "";
  EXPECT_GT(::recv(client, answer, sizeof(answer) - 1, 0), 0);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  ::close(client);
}
