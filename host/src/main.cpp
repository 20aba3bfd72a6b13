// The handset command: the servers on a simulated handset, from a terminal.
// Reads the command line with the one parser (command_line.h), makes the
// report --json asks for and runs the verb the table (verbs.h) names.
#include <csignal>
#include <iostream>
#include <memory>

#include "command_line.h"
#include "report.h"
#include "verbs.h"

namespace {

using host::CommandLine;
using host::Report;

// The run of a command line; a help text is printed as it is and answers 0
// with no document.
int Run(const CommandLine& line, Report& report) {
  if (!line.error.empty()) {
    report.Error(line.error);
    return report.Finish(2);
  }
  if (line.version) {
    report.Answer("version", HANDSET_VERSION, "handset " HANDSET_VERSION "\n");
    return report.Finish(0);
  }
  if (line.verbName.empty()) {
    if (line.help) {
      std::cout << host::Usage();
      return 0;
    }
    std::cerr << host::Usage();
    report.Set("error", "no verb given");
    return report.Finish(2);
  }
  const host::Verb* verb = line.invocation.verb;
  if (verb == nullptr) {
    report.Error(host::UnknownVerb(line.verbName));
    return report.Finish(2);
  }
  if (line.help) {
    if (verb->help != nullptr) std::cout << verb->help;
    else host::PrintMethods(verb->server);
    return 0;
  }
  if (std::string misuse = host::Misuse(line); !misuse.empty()) {
    report.Error(misuse);
    return report.Finish(2);
  }
  return report.Finish(verb->run(line.invocation, report));
}

}  // namespace

int main(int argc, char** argv) {
  // An output that goes away (a pipe's reader that ends, a closed terminal)
  // must not end the command with the session unsaved: writes to it fail
  // with EPIPE instead, and what could not be written is dropped and
  // counted. Set before any thread starts, so that every thread has it.
  std::signal(SIGPIPE, SIG_IGN);
  CommandLine line = host::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const host::Verb* verb = line.invocation.verb;
  // A verb without a document (serve, ctl) refuses --json with a line; the
  // version is a document whatever the verb.
  bool json = line.json && (line.version || verb == nullptr || verb->json);
  std::unique_ptr<Report> report;
  if (json) report = std::make_unique<host::JsonReport>(line.error.empty() ? line.verbName : "");
  else report = std::make_unique<host::TextReport>();
  return Run(line, *report);
}
