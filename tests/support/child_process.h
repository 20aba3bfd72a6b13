// Programs a test runs as a user runs them: an argument vector with no shell
// between, standard input given up front or kept open as a pipe, both output
// streams read as they come, and a deadline from the suite's wait limit so
// that a child that hangs fails its test instead of blocking the run.
#ifndef CHILD_PROCESS_H
#define CHILD_PROCESS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace testsupport {

// How a child ended, and everything it wrote.
struct Outcome {
  int status = -1;        // its exit code; -1 when a signal ended it or it never started
  int signal = 0;         // the signal that ended it; 0 when it exited
  bool timedOut = false;  // it outlived its deadline and was killed (the test has failed)
  std::string out, err;   // its standard output and standard error
};

// How a child is started; the setters chain:
//   ChildOptions().Input("out\n").Env({"NAME=value"})
struct ChildOptions {
  // Written to the child's standard input, which is then closed: an empty
  // text is an input that ends at once.
  std::string input;
  // Standard input stays an open pipe after `input`, for Write, until
  // CloseInput: for a child that reads commands as they come.
  bool keepInputOpen = false;
  // "NAME=value" each: added to the test program's environment, or replacing
  // the variable of that name.
  std::vector<std::string> env;
  // A child still running this long after its start is killed and the test
  // fails naming it. 0: none, for a child the test ends itself, such as a
  // live handset that serves until it is signalled; its Wait then allows it
  // kWaitLimitMs.
  DWORD deadlineMs = kWaitLimitMs;

  ChildOptions& Input(std::string text) {
    input = std::move(text);
    return *this;
  }
  ChildOptions& InputOpen() {
    keepInputOpen = true;
    return *this;
  }
  ChildOptions& Env(std::vector<std::string> variables) {
    env.insert(env.end(), variables.begin(), variables.end());
    return *this;
  }
  ChildOptions& Deadline(DWORD milliseconds) {
    deadlineMs = milliseconds;
    return *this;
  }
  ChildOptions& NoDeadline() { return Deadline(0); }
  // Standard output goes away once `text` is in it (empty: before the
  // child writes anything), as a pipe does whose reader ends (| head -1):
  // the child's writes then fail with EPIPE, or SIGPIPE ends it.
  std::optional<std::string> outputGoneAfter;
  ChildOptions& OutputGoneAfter(std::string text) {
    outputGoneAfter = std::move(text);
    return *this;
  }
};

enum class Stream { Out, Err };

// One child process. Its output is read all the time, whatever the test is
// doing, so a child never blocks on a full pipe. A child still running when
// the object goes is killed.
class ChildProcess {
 public:
  // argv[0] is a path, or a name looked up on the PATH. A child that cannot
  // be started fails the test; its outcome is a status of -1.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;

  // Adds to the standard input kept open (keepInputOpen); what the child no
  // longer reads is dropped.
  void Write(const std::string& text);
  // Ends the standard input once what was written has gone.
  void CloseInput();
  // False when the signal could not be sent (the child was never started).
  bool Signal(int signo);

  // Until `text` is in the stream: false when the child closed its output
  // without it, or kWaitLimitMs passed.
  bool WaitFor(Stream stream, const std::string& text);
  // What the child wrote so far.
  std::string Out() const;
  std::string Err() const;

  // Reads to the end of both streams and reaps the child, within its
  // deadline; standard input is left as it is. Once ended, returns the same
  // outcome again.
  Outcome Wait();

  // The command line, for messages.
  const std::string& Command() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Runs a child to its end.
Outcome RunChild(std::vector<std::string> argv, ChildOptions options = {});

// The argument vector that runs `program` with `args` under `launcher`, a
// space-separated command line put in front (empty: none), such as the
// emulator of a cross build.
std::vector<std::string> CommandArgv(const std::string& launcher, const std::string& program,
                                     const std::vector<std::string>& args);

#ifdef HANDSET_COMMAND
// The handset command with these arguments, under the emulator (found on the
// PATH) in a cross build. Seen by the test programs the build names the
// command for.
inline std::vector<std::string> HandsetArgv(const std::vector<std::string>& args) {
#ifdef HANDSET_EMULATOR
  return CommandArgv(HANDSET_EMULATOR, HANDSET_COMMAND, args);
#else
  return CommandArgv("", HANDSET_COMMAND, args);
#endif
}
#endif

// A whole file's bytes; empty when it cannot be read.
std::string Slurp(const std::string& path);

bool Has(const std::string& text, const std::string& part);

// Removes a directory made by MakeTempDir and everything in it, also when the
// test took away its write permission. Nothing when `path` is empty.
void RemoveTempDir(const std::string& path);

}  // namespace testsupport

#endif  // CHILD_PROCESS_H
