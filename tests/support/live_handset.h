// What the tests of a live handset share: a child started so that its
// monitor may wait for as long as the session lasts, the console run
// against its endpoint, serve's URL, and the wait for the monitor's first
// registration. Header-only, for the test programs that speak JSON.
#ifndef TESTS_LIVE_HANDSET_H
#define TESTS_LIVE_HANDSET_H

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"

namespace testsupport {

// A live handset's monitor waits for the keyboard for as long as the session
// lasts; the suite's limit on waits without one, which ends a test program
// that hangs, would end it once the session had been quiet that long on a
// slow machine. The test ends the child itself, so it has no deadline either
// (its Wait still has the wait limit), and it is killed when its test ends
// anyway.
inline ChildOptions Live() { return ChildOptions().Env({"CEPLATFORM_WAIT_LIMIT_MS=0"}).NoDeadline(); }

// The console run with the URL in HANDSET_URL, as a user keeps it out of
// sight; what is not a URL goes on its command line, where the user put it.
inline Outcome Ctl(const std::string& url, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ctl"};
  ChildOptions options;
  if (url.rfind("http://", 0) == 0) options.Env({"HANDSET_URL=" + url});
  else argv.push_back(url);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChild(HandsetArgv(argv), options);
}

// The URL handset serve prints, its first line.
inline std::string ServeUrl(ChildProcess& serve) {
  EXPECT_TRUE(serve.WaitFor(Stream::Out, "\n")) << serve.Err();
  std::string out = serve.Out();
  return out.substr(0, out.find('\n'));
}

// Until the monitor's first wait has registered its key event, for at most
// the wait limit.
inline bool Registered(const std::string& url) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitLimitMs);
  do {
    nlohmann::json j = nlohmann::json::parse(Ctl(url, {"state"}).out, nullptr, false);
    if (!j.is_discarded() && j["keyNotifications"]["made"].get<int>() > 0) return true;
    ::usleep(20000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace testsupport

#endif  // TESTS_LIVE_HANDSET_H
