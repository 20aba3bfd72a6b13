// The table of the handset command's verbs (see verbs.h), and the one verb
// too small for a source of its own: profile.
#include "verbs.h"

#include "handset.h"
#include "report.h"

namespace host {

namespace {

using server_calls::Server;

// Keeps the command's verbs as data: each entry joins a name and its usage texts to the rules for
// what may follow it and to the function that runs it. FindVerb searches that table by name and
// hands out a pointer into it, through which the verb can then be run. The profile verb is carried
// out here as well, as a single answer to the report.
const char kProfileHelp[] = "usage: handset [--json] profile\n\nPrints the built-in default profile as .reg text.\n";

}  // namespace

const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> verbs = {
      {.name = "demo",
       .summary = "a whole session of both servers on the default profile",
       .noRegistry = "demo runs on the default profile only",
       .help = kDemoHelp,
       .run = RunDemo},
      {.name = "quillonlink",
       .synopsis = "<Method> [args]",
       .summary = "call one method of IQuillonLink (--help lists them)",
       .arguments = Arguments::Method,
       .server = Server::QuillonLink,
       .run = RunCall},
      {.name = "hivegate",
       .synopsis = "<Method> [args]",
       .summary = "call one method of IHivegate (--help lists them)",
       .arguments = Arguments::Method,
       .server = Server::Hivegate,
       .run = RunCall},
      {.name = "watch",
       .summary = "run the keyboard monitor; slide the keyboard by typing",
       .help = kWatchHelp,
       .run = RunWatch},
      {.name = "profile",
       .summary = "print the built-in default profile (.reg text)",
       .help = kProfileHelp,
       .run = RunProfile},
      // Its options after it are its own (the usage line says which), and
      // it has no document: its answers are the endpoint's.
      {.name = "serve",
       .synopsis = "[--listen 127.0.0.1:PORT] [--save-delay MS] [--save-max-delay MS] [--url-file FILE] "
                   "[--parent PID] [--monitor on|off] [--snapshot FILE] [--record FILE]",
       .summary = "keep a handset up with its control endpoint and panel",
       .own = {{"--registry", "a value", &Invocation::profile},
               {"--listen", "a value", &Invocation::listen},
               {"--save-delay", "a value", &Invocation::saveDelay},
               {"--save-max-delay", "a value", &Invocation::saveMaxDelay},
               {"--url-file", "a file", &Invocation::urlFile},
               {"--parent", "a value", &Invocation::parent},
               {"--monitor", "a value", &Invocation::monitor},
               {"--snapshot", "a file", &Invocation::snapshot},
               {"--record", "a file", &Invocation::record}},
       .misuse = "usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT] [--save-delay MS] "
                 "[--save-max-delay MS] [--url-file FILE] [--parent PID] [--monitor on|off] [--snapshot FILE] "
                 "[--record FILE]",
       .json = false,
       .help = kServeHelp,
       .run = RunServe},
      // Its arguments are the console's own verbs and their options.
      {.name = "ctl",
       .synopsis = "[--url-file FILE] VERB [args]",
       .summary = "drive a running handset through its endpoint",
       .arguments = Arguments::AsGiven,
       .json = false,
       .noRegistry = "ctl reaches a handset that runs already: it takes no --registry",
       .help = kCtlHelp,
       .run = RunCtl},
      // Reads its own options (--ignore may come many times).
      {.name = "replay",
       .synopsis = "[--real-time] [--ignore PATTERN]... [--timeout MS] [--json] FILE [-- COMMAND...]",
       .summary = "replay a recording on a fresh handset and compare what the servers say",
       .arguments = Arguments::AsGiven,
       .own = {},
       .misuse = nullptr,
       .json = false,
       .noRegistry = "replay starts from the recording's snapshot: it takes no --registry",
       .help = kReplayHelp,
       .server = Server::QuillonLink,
       .run = RunReplay},
  };
  return verbs;
}

// The match is exact and minds case: "hivegate" is found at the third entry, while "Hivegate" or
// an empty name gives null, which the caller must check for.
const Verb* FindVerb(const std::string& name) {
  // The loop variable has to be a reference: the address of a copy would dangle once the function
  // returns.
  for (const Verb& verb : Verbs())
    if (name == verb.name) return &verb;
  return nullptr;
}

int RunProfile(const Invocation&, Report& report) {
  // The same text is passed as value and as text, and the report's form picks one: TextReport
  // prints it unchanged, without adding a line end, and JsonReport stores it under "profile". No
  // session is started for it.
  report.Answer("profile", handset_default_profile(), handset_default_profile());
  return 0;
}

}  // namespace host
