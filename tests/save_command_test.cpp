// A running handset keeps what it acknowledges: handset serve with a profile
// writes its changes while it runs, so a kill -9 after an answer loses
// nothing; /api/save answers once the bytes are on disk. The serve command
// is run as a user runs it and killed the hard way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <set>

#include "child_process.h"
#include "live_handset.h"
#include "registry.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::HandsetArgv;
using testsupport::Has;
using testsupport::Live;
using testsupport::Outcome;
using testsupport::RunChild;
using testsupport::Stream;
using Clock = std::chrono::steady_clock;

constexpr DWORD HKCU = 0x80000001;

class SaveTest : public testsupport::TempDirTest {
 protected:
  SaveTest() : TempDirTest("handset-save") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    m_reg = m_dir + "/phone.reg";
  }

  // A serve on the profile; its URL split into port and token.
  struct Serve {
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<httplib::Client> client;
    std::string token;
    int port = 0;
  };
  Serve Start(const std::string& delay, ChildOptions options = Live(), std::vector<std::string> more = {}) {
    Serve s;
    std::vector<std::string> args = {"serve", "--registry", m_reg, "--save-delay", delay, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    bool urlFile = !more.empty() && more[0] == "--url-file";
    s.child = std::make_unique<ChildProcess>(HandsetArgv(args), options);
    std::string url;
    if (urlFile) {
      EXPECT_TRUE(s.child->WaitFor(Stream::Err, "the panel and the API are at")) << s.child->Err();
      url = testsupport::Slurp(more[1]);
    } else {
      EXPECT_TRUE(s.child->WaitFor(Stream::Out, "\n")) << s.child->Err();
      url = s.child->Out();
    }
    url = url.substr(0, url.find('\n'));
    size_t colon = url.find(':', 7), slash = url.find('/', colon);
    int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
    s.token = url.substr(url.find("token=") + 6);
    s.port = port;
    s.client = std::make_unique<httplib::Client>("127.0.0.1", port);
    s.client->set_read_timeout(10);
    return s;
  }
  int Send(Serve& s, const std::string& method, const std::string& path, const std::string& body = "") {
    return SendOn(*s.client, s.token, method, path, body).first;
  }
  // The status and body of one request on `client`.
  static std::pair<int, std::string> SendOn(httplib::Client& client, const std::string& token,
                                            const std::string& method, const std::string& path,
                                            const std::string& body = "") {
    httplib::Headers headers = {{"Authorization", "Bearer " + token}};
    httplib::Result r = method == "PUT"   ? client.Put(path, headers, body, "application/json")
                        : method == "GET" ? client.Get(path, headers)
                                          : client.Post(path, headers, body, "application/json");
    return r ? std::pair(r->status, r->body) : std::pair(-1, std::string());
  }
  nlohmann::json State(Serve& s) {
    return nlohmann::json::parse(SendOn(*s.client, s.token, "GET", "/api/state").second, nullptr, false);
  }
  static void Kill(Serve& s) {
    ASSERT_TRUE(s.child->Signal(SIGKILL));
    testsupport::Outcome ended = s.child->Wait();
    EXPECT_EQ(ended.signal, SIGKILL);
  }
  // The profile as it is on disk: it must load; the value, or nothing.
  std::optional<DWORD> Round() {
    std::string bytes = testsupport::Slurp(m_reg), error;
    if (bytes.empty()) return std::nullopt;
    handset::Registry registry;
    EXPECT_TRUE(handset::Registry::Parse(bytes, m_reg, registry, error)) << error;
    DWORD value = 0;
    if (registry.GetDword(HKCU, u"Software\\Kill", u"Round", value) != handset::kRegOk) return std::nullopt;
    return value;
  }
  static std::string SetRound(int round, const std::string& name = "Round") {
    return R"({"root": "HKCU", "key": "Software\\Kill", "name": ")" + name + R"(", "dword": )" + std::to_string(round) +
           "}";
  }
  // The names of the Software\Kill values on disk.
  std::set<std::string> NamesOnDisk() {
    std::set<std::string> names;
    std::string bytes = testsupport::Slurp(m_reg), error;
    handset::Registry registry;
    if (bytes.empty() || !handset::Registry::Parse(bytes, m_reg, registry, error)) return names;
    for (const handset::Registry::Value& v : registry.Values(HKCU, u"Software\\Kill"))
      names.insert(testsupport::Utf8(v.name));
    return names;
  }

  std::string m_reg;
};

TEST_F(SaveTest, WithNoDelayEveryAcknowledgedValueSurvivesAKillAndTheProfileAlwaysLoads) {
  const int kRounds = 50;
  int kept = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    Serve serve = Start("0");
    ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(round)), 200);
    Kill(serve);
    std::optional<DWORD> saved = Round();
    EXPECT_EQ(saved, std::optional<DWORD>(static_cast<DWORD>(round)));
    if (saved == static_cast<DWORD>(round)) ++kept;
  }
  EXPECT_EQ(kept, kRounds);
}

TEST_F(SaveTest, ABurstIsSavedOnceQuietAndASaveRequestAnswersWhenTheBytesAreOnDisk) {
  {
    // A delay: the value reaches the profile soon after the answer, unasked.
    Serve serve = Start("200");
    ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(7)), 200);
    testsupport::StepLimit limit("the delayed save");
    while (Round() != std::optional<DWORD>(7)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Kill(serve);
    EXPECT_EQ(Round(), std::optional<DWORD>(7));
  }
  {
    // A delay far longer than the test: only the save request writes.
    Serve serve = Start("600000");
    ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(8)), 200);
    EXPECT_EQ(Round(), std::optional<DWORD>(7)) << "saved before the delay";
    ASSERT_EQ(Send(serve, "POST", "/api/save"), 200);
    Kill(serve);
    EXPECT_EQ(Round(), std::optional<DWORD>(8));
  }
}

TEST_F(SaveTest, ASaveWithoutAProfileIsRefusedInWords) {
  auto serve = std::make_unique<ChildProcess>(HandsetArgv({"serve", "--listen", "127.0.0.1:0"}), Live());
  ASSERT_TRUE(serve->WaitFor(Stream::Out, "\n")) << serve->Err();
  std::string url = serve->Out().substr(0, serve->Out().find('\n'));
  size_t colon = url.find(':', 7), slash = url.find('/', colon);
  httplib::Client client("127.0.0.1", std::stoi(url.substr(colon + 1, slash - colon - 1)));
  httplib::Result r = client.Post("/api/save", {{"Authorization", "Bearer " + url.substr(url.find("token=") + 6)}}, "",
                                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_NE(r->body.find("no profile to save to"), std::string::npos) << r->body;
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait().status, 0);
}

// serve, watch and a call go on when their standard output goes away (a
// reader that ends, as `| head -1` does; SIGPIPE sent by hand): the lines
// are dropped and counted, what was acknowledged is saved, and the end is
// as clean as with a reader.
TEST_F(SaveTest, AnOutputThatGoesAwayLosesLinesNotChangesAndTheEndIsClean) {
  std::string urlFile = m_dir + "/url.txt";
  Serve serve = Start("600000", Live().OutputGoneAfter("\n"), {"--url-file", urlFile});
  ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(3)), 200);
  ASSERT_TRUE(serve.child->Signal(SIGPIPE));
  ASSERT_EQ(Send(serve, "POST", "/api/keyboard", R"({"out": true})"), 200);
  ASSERT_TRUE(serve.child->Signal(SIGTERM));
  Outcome ended = serve.child->Wait();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_TRUE(Has(ended.err, "standard output was closed;")) << ended.err;
  EXPECT_EQ(Round(), std::optional<DWORD>(3));
  EXPECT_TRUE(Has(testsupport::Slurp(m_reg), "\"IsSlideOut\"=dword:00000001"));
  EXPECT_FALSE(std::filesystem::exists(urlFile)) << "the URL file outlived its session";

  Outcome watch =
      RunChild(HandsetArgv({"--registry", m_reg, "watch"}), ChildOptions().Input("in\nquit\n").OutputGoneAfter(""));
  EXPECT_EQ(watch.status, 0) << watch.err;
  EXPECT_TRUE(Has(testsupport::Slurp(m_reg), "\"IsSlideOut\"=dword:00000000"));

  Outcome call = RunChild(
      HandsetArgv({"--registry", m_reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Kill", "Round", "9"}),
      ChildOptions().OutputGoneAfter(""));
  // Whether its few lines met the closed end or the pipe's room before the
  // reader left is the scheduler's; either way nothing is lost.
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(Round(), std::optional<DWORD>(9));
  // Output past what a pipe holds meets the closed end whenever the reader
  // left: it is dropped and said.
  Outcome large = RunChild(HandsetArgv({"quillonlink", "DebugOutput", std::string(70000, 'x')}),
                           ChildOptions().OutputGoneAfter(""));
  EXPECT_EQ(large.status, 0) << large.err;
  EXPECT_TRUE(Has(large.err, "standard output was closed;")) << large.err;
}

// A save that fails in the background (another process holds the lock) is
// said at once on standard error and in the state, with its reason and
// since when, and tried again until it succeeds; at the end, a last save
// that fails gives exit status 1 and says how many changes were lost.
TEST_F(SaveTest, AFailingSaveIsSaidRetriedUntilItSucceedsAndAtTheEndGivesStatusOne) {
  std::string lockPath = m_dir + "/.phone.reg.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Serve serve = Start("50", Live().Env({"HANDSET_LOCK_WAIT_MS=100"}));
  ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(1)), 200);
  EXPECT_TRUE(serve.child->WaitFor(Stream::Err, "the changes could not be saved: " + m_reg));
  EXPECT_TRUE(Has(serve.child->Err(), "another process has held its lock")) << serve.child->Err();
  nlohmann::json state = State(serve);
  EXPECT_EQ(state["save"]["profile"], true) << state.dump();
  EXPECT_EQ(state["save"]["failing"], true) << state.dump();
  EXPECT_TRUE(Has(state["save"].value("reason", ""), "held its lock")) << state.dump();
  EXPECT_GT(state["save"].value("since", 0.0), 1.6e12) << state.dump();

  ASSERT_EQ(::flock(lock, LOCK_UN), 0);
  EXPECT_TRUE(serve.child->WaitFor(Stream::Err, "the changes are saved to " + m_reg + " again"));
  EXPECT_EQ(Round(), std::optional<DWORD>(1)) << "the retry did not save";
  EXPECT_EQ(State(serve)["save"]["failing"], false);

  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  ASSERT_EQ(Send(serve, "PUT", "/api/registry/value", SetRound(2)), 200);
  ASSERT_TRUE(serve.child->Signal(SIGTERM));
  Outcome ended = serve.child->Wait();
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_TRUE(Has(ended.err, "(1 change not saved)")) << ended.err;
  ::close(lock);
  EXPECT_EQ(Round(), std::optional<DWORD>(1));
}

// With saves at once and the lock held elsewhere, requests that save share
// saves rather than each waiting for the lock, a request that saves nothing
// is answered meanwhile, and the end waits for one save, not one a change.
TEST_F(SaveTest, WaitingSavesHoldNoWorkerAndTheEndWaitsForOneSave) {
  std::string lockPath = m_dir + "/.phone.reg.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int kWaitMs = 1500;
  Serve serve = Start("0", Live().Env({"HANDSET_LOCK_WAIT_MS=" + std::to_string(kWaitMs)}));
  const int kSets = 20;
  std::atomic<int> failed{0}, answered{0};
  std::vector<std::thread> sets;
  for (int i = 0; i < kSets; ++i)
    sets.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", serve.port);
      client.set_read_timeout(30);
      auto [status, body] =
          SendOn(client, serve.token, "PUT", "/api/registry/value", SetRound(i, "N" + std::to_string(i)));
      if (status == 500 && Has(body, "could not be saved")) ++failed;
      ++answered;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Every worker would be held by now if a save held one.
  auto [status, body] = SendOn(*serve.client, serve.token, "POST", "/api/devices/remove", R"({"name": "\\ZVV0:"})");
  EXPECT_EQ(status, 200) << body;
  EXPECT_LT(answered.load(), kSets) << "the saves did not wait for the lock";
  for (std::thread& t : sets) testsupport::JoinWithin(t, "the saving requests", 60000);
  EXPECT_EQ(failed.load(), kSets);

  auto ending = Clock::now();
  ASSERT_TRUE(serve.child->Signal(SIGTERM));
  Outcome ended = serve.child->Wait();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ending).count();
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_TRUE(Has(ended.err, "(" + std::to_string(kSets) + " changes not saved)")) << ended.err;
  // One wait for the lock, with room for a slow machine; a wait a change
  // would be twenty.
  EXPECT_LT(took, 4 * kWaitMs) << ended.err;
  ::close(lock);
}

// Under a steady stream of changes (a set every 150 ms, closer than the
// quiet delay), a kill at a random moment loses nothing acknowledged more
// than the maximum delay (1 s) before it.
TEST_F(SaveTest, UnderASteadyStreamAKillLosesNothingOlderThanTheMaximumDelay) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfter(1200, 2600);
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(m_reg);
    Serve serve = Start("200");
    std::vector<std::pair<std::string, Clock::time_point>> acknowledged;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::thread stream([&] {
      for (int i = 0; !stop; ++i) {
        std::string name = "S" + std::to_string(i);
        if (Send(serve, "PUT", "/api/registry/value", SetRound(i, name)) == 200) {
          std::lock_guard lock(mutex);
          acknowledged.emplace_back(name, Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfter(random)));
    Clock::time_point killed = Clock::now();
    Kill(serve);
    stop = true;
    testsupport::JoinWithin(stream, "the stream of sets");
    std::set<std::string> onDisk = NamesOnDisk();
    std::lock_guard lock(mutex);
    for (const auto& [name, when] : acknowledged)
      if (killed - when > std::chrono::milliseconds(1000)) {
        EXPECT_TRUE(onDisk.count(name)) << name << " was lost";
      }
  }
}

// A URL file left by a serve that was killed is recognised and replaced; one
// that is no URL file of an ended session is left alone and refused.
TEST_F(SaveTest, AStaleUrlFileIsReplacedAndAnythingElseIsRefused) {
  // A port nothing listens on: one just let go.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(where);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&where), &size), 0);
  int port = ntohs(where.sin_port);
  ::close(probe);

  std::string urlFile = m_dir + "/url.txt";
  std::ofstream(urlFile) << "http://127.0.0.1:" << port << "/?token=0123\n";
  ::chmod(urlFile.c_str(), 0600);
  Serve serve = Start("200", Live(), {"--url-file", urlFile});
  EXPECT_TRUE(Has(serve.child->Err(), "replacing the URL file")) << serve.child->Err();
  EXPECT_EQ(Send(serve, "POST", "/api/keyboard", R"({"out": true})"), 200);
  ASSERT_TRUE(serve.child->Signal(SIGTERM));
  EXPECT_EQ(serve.child->Wait().status, 0);
  EXPECT_FALSE(std::filesystem::exists(urlFile));

  std::ofstream(urlFile) << "notes of mine\n";
  Outcome refused = RunChild(HandsetArgv({"serve", "--url-file", urlFile}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused.err, "File exists")) << refused.err;
  EXPECT_EQ(testsupport::Slurp(urlFile), "notes of mine\n");
}

// A number in the environment that is no number is an error naming it.
TEST_F(SaveTest, ABadNumberInTheEnvironmentIsAnErrorNamingIt) {
  const struct {
    std::string variable;
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {"HANDSET_LOCK_WAIT_MS=abc",
       {"--registry", m_reg, "hivegate", "RegistrySetDword", "HKCU", "Software\\Kill", "Round", "1"},
       1},
      {"HANDSET_LOCK_WAIT_MS=abc", {"serve", "--registry", m_reg}, 1},
      {"HANDSET_REQUEST_DEADLINE_MS=abc", {"serve"}, 2},
      {"HANDSET_REQUEST_DEADLINE_MS=5", {"serve"}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.variable);
    Outcome o = RunChild(HandsetArgv(row.args), ChildOptions().Env({row.variable}));
    EXPECT_EQ(o.status, row.status) << o.err;
    std::string name = row.variable.substr(0, row.variable.find('='));
    std::string value = row.variable.substr(row.variable.find('=') + 1);
    EXPECT_TRUE(Has(o.err, name + " is '" + value + "'")) << o.err;
  }
}

}  // namespace
