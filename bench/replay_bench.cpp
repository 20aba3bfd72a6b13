// A replay beside the script it replays: `handset serve --record` takes
// 10,000 changes from a script through its endpoint (9,000 slides, each
// waited for until the monitor waits again, and 1,000 calls of
// IOCTL_RegRead_DeviceInfo), some 105,000 debug lines with the calls'; then
// `handset replay` makes the same changes, paced by what the servers say,
// and compares every line. Printed: both times and their ratio (goal: the
// replay within 1.5 times the script), the recording's size and the
// replay's peak resident memory beside it (it streams the recording).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// 10,000 unless the first argument says otherwise.
int g_changes = 10000;
constexpr int kCallEvery = 10;  // one change in ten a call, the others slides

pid_t Spawn(const std::vector<std::string>& args, int* out) {
  int pipe[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (::pipe(pipe) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    ::close(pipe[1]);
    *out = pipe[0];
  }
  return pid;
}

int Wait(pid_t pid) {
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

struct Endpoint {
  std::string host, token;
  int port = 0;
};

bool ParseUrl(const std::string& url, Endpoint& e) {
  // http://127.0.0.1:PORT/?token=HEX
  size_t colon = url.find(':', 7), slash = url.find('/', colon), token = url.find("token=");
  if (colon == std::string::npos || slash == std::string::npos || token == std::string::npos) return false;
  e.host = url.substr(7, colon - 7);
  e.port = std::atoi(url.substr(colon + 1, slash - colon - 1).c_str());
  e.token = url.substr(token + 6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_changes = std::atoi(argv[1]);
  std::error_code failed;
  std::string dir = (std::filesystem::temp_directory_path(failed) / "handset-replay-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::string recording = dir + "/bench.handset";
  int out = -1;
  pid_t serve = Spawn({HANDSET_COMMAND, "serve", "--record", recording}, &out);
  if (serve < 0) return 1;
  std::string first;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') first.push_back(c);
  // What serve prints after its URL is not read: it drops what a stalled
  // reader does not take.
  Endpoint e;
  if (!ParseUrl(first, e)) {
    std::fprintf(stderr, "replay_bench: serve gave no URL: %s\n", first.c_str());
    return 1;
  }
  host::HttpClient client(e.host, e.port, {std::chrono::seconds(5), std::chrono::seconds(60), std::chrono::seconds(5)});
  host::HttpClient::Headers auth = {{"Authorization", "Bearer " + e.token}};
  auto made = [&] {
    int status = 0;
    std::string answer, failure;
    client.Send("GET", "/api/state", auth, nullptr, "", status, answer, failure);
    json state = json::parse(answer, nullptr, false);
    return state.is_object() ? state["keyNotifications"]["made"].get<int>() : -1;
  };
  while (made() < 1) ::usleep(1000);

  // The script: each slide waited for until the monitor waits again, as a
  // script that means its slides to be seen does.
  Clock::time_point start = Clock::now();
  bool out_ = false;
  for (int i = 0; i < g_changes; ++i) {
    int status = 0;
    std::string answer, failure, body;
    if (i % kCallEvery == kCallEvery - 1) {
      body = R"({"server":"quillonlink","method":"IOCTL_RegRead_DeviceInfo","args":[]})";
      client.Send("POST", "/api/call", auth, &body, "application/json", status, answer, failure);
      continue;
    }
    int before = made();
    out_ = !out_;
    body = std::string(R"({"out":)") + (out_ ? "true" : "false") + "}";
    client.Send("POST", "/api/keyboard", auth, &body, "application/json", status, answer, failure);
    while (made() <= before) {
    }
  }
  double script = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(serve, SIGTERM);
  Wait(serve);
  ::close(out);

  size_t lines = 0, changes = 0;
  {
    std::ifstream in(recording);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(" line {") != std::string::npos) ++lines;
      if (line.find(" slide {") != std::string::npos || line.find(" call {") != std::string::npos) ++changes;
      if (line.find(" answer {") != std::string::npos)
        lines += json::parse(line.substr(line.find('{')))["debug"].size();
    }
  }
  struct stat st {};
  ::stat(recording.c_str(), &st);

  start = Clock::now();
  pid_t replay = Spawn({HANDSET_COMMAND, "replay", recording}, nullptr);
  int raw = 0;
  struct rusage usage {};
  ::wait4(replay, &raw, 0, &usage);
  int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  double replayed = std::chrono::duration<double>(Clock::now() - start).count();

  double ratio = replayed / script;
  std::printf("Replay of a recording beside the script that made it (%zu changes, %zu debug lines)\n", changes, lines);
  std::printf("   script through the endpoint     %8.2f s\n", script);
  std::printf("   replay, paced by observations   %8.2f s   (status %d)\n", replayed, status);
  std::printf("   replay / script                 %8.2f    goal <= 1.50  %s\n", ratio,
              ratio <= 1.5 && status == 0 ? "met" : "NOT MET");
  std::printf("   recording %.1f MB; the replay's peak resident memory %.1f MB\n",
              static_cast<double>(st.st_size) / 1e6, static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::filesystem::remove_all(dir, failed);
  return status == 0 ? 0 : 1;
}
