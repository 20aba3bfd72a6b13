// A running handset keeps what it acknowledges: handset serve with a profile
// writes its changes while it runs, so a kill -9 after an answer loses
// nothing; /api/save answers once the bytes are on disk. The serve command
// is run as a user runs it and killed the hard way.
#include <signal.h>

#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "registry.h"
#include "test_support.h"

namespace {

using testsupport::ChildOptions;
using testsupport::ChildProcess;
using testsupport::HandsetArgv;
using testsupport::Stream;

ChildOptions Live() { return ChildOptions().Env({"CEPLATFORM_WAIT_LIMIT_MS=0"}).NoDeadline(); }

constexpr DWORD HKCU = 0x80000001;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::MakeTempDir("handset-save");
    ASSERT_FALSE(m_dir.empty());
    m_reg = m_dir + "/phone.reg";
  }
  void TearDown() override { testsupport::RemoveTempDir(m_dir); }

  // A serve on the profile; its URL split into port and token.
  struct Serve {
    std::unique_ptr<ChildProcess> child;
    std::unique_ptr<httplib::Client> client;
    std::string token;
  };
  Serve Start(const std::string& delay) {
    Serve s;
    s.child = std::make_unique<ChildProcess>(
        HandsetArgv({"serve", "--registry", m_reg, "--save-delay", delay, "--listen", "127.0.0.1:0"}), Live());
    EXPECT_TRUE(s.child->WaitFor(Stream::Out, "\n")) << s.child->Err();
    std::string url = s.child->Out().substr(0, s.child->Out().find('\n'));
    size_t colon = url.find(':', 7), slash = url.find('/', colon);
    int port = std::stoi(url.substr(colon + 1, slash - colon - 1));
    s.token = url.substr(url.find("token=") + 6);
    s.client = std::make_unique<httplib::Client>("127.0.0.1", port);
    s.client->set_read_timeout(10);
    return s;
  }
  int Send(Serve& s, const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Headers headers = {{"Authorization", "Bearer " + s.token}};
    httplib::Result r = method == "PUT" ? s.client->Put(path, headers, body, "application/json")
                                        : s.client->Post(path, headers, body, "application/json");
    return r ? r->status : -1;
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
  static std::string SetRound(int round) {
    return R"({"root": "HKCU", "key": "Software\\Kill", "name": "Round", "dword": )" + std::to_string(round) + "}";
  }

  std::string m_dir, m_reg;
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

}  // namespace
