// handset serve and handset ctl run as a user runs them: the console drives a
// live handset (and a host started with HANDSET_CONTROL), its exit codes say
// what happened, and the live handset ends cleanly on a signal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.h"

extern char** environ;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A child process with pipes for its three streams.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int in[2], outPipe[2], errPipe[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(outPipe), 0);
    EXPECT_EQ(::pipe(errPipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    for (int fd : {in[0], in[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      posix_spawn_file_actions_addclose(&actions, fd);
    // `extraEnv` adds to the environment or replaces a variable of it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& x : extraEnv) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    for (const std::string& e : extraEnv) env.push_back(e);
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    m_in = in[1];
    m_out = outPipe[0];
    m_err = errPipe[0];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    for (int fd : {m_in, m_out, m_err})
      if (fd >= 0) ::close(fd);
  }

  // Reads both streams until `text` is in the one asked for, or the suite's
  // wait limit passes.
  bool WaitFor(bool onStdout, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
    while (!Has(onStdout ? out : err, text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!Pump(100)) return Has(onStdout ? out : err, text);
    }
    return true;
  }
  void Write(const std::string& text) { EXPECT_EQ(::write(m_in, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void Signal(int signo) { ::kill(m_pid, signo); }
  // Reads to the end of both streams and returns the exit status.
  int Wait() {
    while (Pump(1000)) {
    }
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out, err;

 private:
  // False once both streams ended.
  bool Pump(int ms) {
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    if (m_out < 0 && m_err < 0) return false;
    if (::poll(fds, 2, ms) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      int& fd = i == 0 ? m_out : m_err;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
    return m_out >= 0 || m_err >= 0;
  }

  pid_t m_pid = -1;
  int m_in = -1, m_out = -1, m_err = -1;
};

// A live handset's monitor waits for the keyboard for as long as the session
// lasts; the suite's limit on waits without one, which ends a test program
// that hangs, would end it once the session had been quiet that long on a
// slow machine. The child is killed when its test ends anyway.
const std::vector<std::string> kWaitsForEver = {"CEPLATFORM_WAIT_LIMIT_MS=0"};

struct Outcome {
  int status;
  std::string out, err;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::MakeTempDir("handset-ctl");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

  static Outcome Ctl(const std::string& url, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HANDSET_COMMAND, "ctl", url};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv);
    int status = child.Wait();
    return {status, child.out, child.err};
  }

  // Starts handset serve and returns its URL, the first line it prints.
  static std::string Url(Child& serve) {
    EXPECT_TRUE(serve.WaitFor(true, "\n")) << serve.err;
    return serve.out.substr(0, serve.out.find('\n'));
  }

  // Until the monitor's first wait has registered its key event.
  static bool Registered(const std::string& url) {
    for (int i = 0; i < 200; ++i) {
      Outcome state = Ctl(url, {"state"});
      nlohmann::json j = nlohmann::json::parse(state.out, nullptr, false);
      if (!j.is_discarded() && j["keyNotifications"]["made"].get<int>() > 0) return true;
      ::usleep(50000);
    }
    return false;
  }

  std::string m_dir;
};

TEST_F(ConsoleTest, TheConsoleDrivesALiveHandsetThatSavesAndEndsCleanlyOnASignal) {
  std::string reg = m_dir + "/phone.reg";
  Child serve({HANDSET_COMMAND, "serve", "--registry", reg, "--listen", "127.0.0.1:0"}, kWaitsForEver);
  std::string url = Url(serve);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  ASSERT_TRUE(Registered(url)) << serve.out;

  Outcome state = Ctl(url, {"state"});
  ASSERT_EQ(state.status, 0) << state.err;
  EXPECT_EQ(nlohmann::json::parse(state.out)["keyboard"]["out"], false);

  // The monitor sees a slide from the console, as an application would.
  Outcome slide = Ctl(url, {"slide", "out"});
  EXPECT_EQ(slide.status, 0) << slide.err;
  EXPECT_TRUE(serve.WaitFor(true, "*pSlideOut = 1")) << serve.out;

  EXPECT_EQ(Ctl(url, {"set", "HKCU", "Software\\Demo", "Counter", "0x10"}).out, "HKCU\\Software\\Demo Counter = 16\n");
  EXPECT_EQ(Ctl(url, {"set", "--string", "HKCU", "Software\\Demo", "Label", "42"}).out,
            "HKCU\\Software\\Demo Label = \"42\"\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Counter"}).out, "16\n");
  EXPECT_EQ(Ctl(url, {"get", "HKCU", "Software\\Demo", "Label"}).out, "42\n");

  Outcome call = Ctl(url, {"call", "quillonlink", "SetSensor", "5", "1"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_TRUE(Has(call.out, "IQuillonLink::SetSensor(dwSensorType=5, dwEnable=1)")) << call.out;
  EXPECT_TRUE(Has(call.out, "  -> S_OK (0x00000000)")) << call.out;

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
  } rows[] = {
      {"an unknown verb", url, {"jump"}, 2},
      {"slide needs out or in", url, {"slide", "up"}, 2},
      {"an unknown device", url, {"remove", "XYZ0:"}, 2},
      {"a value that is not there", url, {"get", "HKCU", "Software\\Demo", "Nothing"}, 2},
      {"a bad argument of a call", url, {"call", "quillonlink", "GetSensor", "12x"}, 2},
      {"a URL without its token", url.substr(0, url.find('?')), {"state"}, 2},
      {"a wrong token", badToken, {"state"}, 1},
      {"nothing listening", "http://127.0.0.1:1/?token=00", {"state"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome o = Ctl(row.url, row.args);
    EXPECT_EQ(o.status, row.status) << o.out << o.err;
    EXPECT_FALSE(o.err.empty());
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }

  serve.Signal(SIGINT);
  EXPECT_EQ(serve.Wait(), 0) << serve.err;
  EXPECT_TRUE(Has(serve.out, "SIGINT received; ending the session")) << serve.out;
  EXPECT_TRUE(Has(serve.out, "IQuillonLink::EndEvent()")) << serve.out;
  EXPECT_TRUE(Has(serve.out, "to " + reg)) << serve.out;
  std::ifstream in(reg);
  std::stringstream saved;
  saved << in.rdbuf();
  EXPECT_TRUE(Has(saved.str(), "\"Counter\"=dword:00000010")) << saved.str();
  EXPECT_TRUE(Has(saved.str(), "\"IsSlideOut\"=dword:00000001")) << saved.str();
}

TEST_F(ConsoleTest, TheLogFollowsTheDebugOutputUntilInterrupted) {
  Child serve({HANDSET_COMMAND, "serve"}, kWaitsForEver);
  std::string url = Url(serve);
  ASSERT_TRUE(Registered(url)) << serve.out;
  Child log({HANDSET_COMMAND, "ctl", url, "log"});
  // Lines written once the console says it follows reach it, and keep coming
  // until it is interrupted.
  ASSERT_TRUE(log.WaitFor(false, "handset: following the debug output")) << log.err;
  for (const char* text : {"from the console", "and once more"}) {
    Outcome call = Ctl(url, {"call", "quillonlink", "DebugOutput", text});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_TRUE(log.WaitFor(true, std::string("] ") + text)) << log.out << log.err;
  }
  EXPECT_TRUE(Has(log.out, "[quillonlink ")) << log.out;
  log.Signal(SIGINT);
  EXPECT_EQ(log.Wait(), 0) << log.err;
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0) << serve.err;
}

TEST_F(ConsoleTest, AHostStartedWithHandsetControlIsReachedToo) {
  Child watch({HANDSET_COMMAND, "watch"}, {"HANDSET_CONTROL=127.0.0.1:0", kWaitsForEver[0]});
  ASSERT_TRUE(watch.WaitFor(false, "handset: control endpoint at http://127.0.0.1:")) << watch.err;
  size_t at = watch.err.find("http://");
  std::string url = watch.err.substr(at, watch.err.find('\n', at) - at);
  ASSERT_TRUE(Registered(url)) << watch.out;
  EXPECT_EQ(Ctl(url, {"slide", "out"}).status, 0);
  EXPECT_TRUE(watch.WaitFor(true, "*pSlideOut = 1")) << watch.out;
  watch.Write("quit\n");
  EXPECT_EQ(watch.Wait(), 0) << watch.err;

  // An address off the loopback is refused, and so the start.
  Child refused({HANDSET_COMMAND, "quillonlink", "GetSensor", "1"}, {"HANDSET_CONTROL=0.0.0.0:0"});
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(Has(refused.err, "loopback")) << refused.err;
}

}  // namespace
