// The verbs of the handset command as one table: each verb's name, its line
// in the usage, its help, what it takes after it (arguments, options) and
// the function that runs it. The option parser (command_line.h) reads the
// table to judge a command line and main runs the verb it names. The verbs'
// functions are declared here and live, with their help texts, in sources of
// their own (but profile's, which is a line).
#ifndef HOST_VERBS_H
#define HOST_VERBS_H

#include <string>
#include <vector>

#include "server_calls.h"

namespace host {

class Report;
struct Verb;

// What a verb is run with, read from its command line.
struct Invocation {
  const Verb* verb = nullptr;
  std::vector<std::string> args;       // what follows the verb, options taken out
  std::string profile;                 // --registry; empty: the default profile
  std::string listen = "127.0.0.1:0";  // serve's --listen
  std::string saveDelay = "200";       // serve's --save-delay, in milliseconds
  std::string saveMaxDelay = "1000";   // serve's --save-max-delay, in milliseconds
  std::string urlFile;                 // serve's --url-file
  std::string parent;                  // serve's --parent, a process id
  std::string monitor = "on";          // serve's --monitor: on or off
  std::string snapshot;                // --snapshot: start from this snapshot
  std::string record;                  // serve's --record: record the session to this file
  std::vector<std::string> ignore;     // replay's --ignore patterns
  bool realTime = false;               // replay's --real-time
};

// An option with a value, "NAME VALUE" or "NAME=VALUE"; a missing or empty
// value is refused with "NAME needs NEEDS".
struct ValueOption {
  const char* name;
  const char* needs;
  std::string Invocation::*value;
};

// What may follow a verb's name.
enum class Arguments {
  None,     // nothing but options
  Method,   // a method of the verb's server and that method's arguments
  AsGiven,  // anything, options too, for the verb to read itself; only a
            // first "--help", "-h" or "help" is the command's (ctl)
};

// A row says only where a verb differs from these defaults: a verb that
// takes no arguments, no options of its own, --json and --registry.
struct Verb {
  const char* name = nullptr;
  const char* synopsis = "";  // what follows the name in the usage's list of verbs
  const char* summary = "";   // the verb's line there
  Arguments arguments = Arguments::None;
  // Options of its own: a verb that has them takes nothing else after it
  // but its help, and answers anything else with `misuse` (serve). A verb
  // without them takes the command's options on either side.
  std::vector<ValueOption> own = {};
  const char* misuse = nullptr;
  bool json = true;                  // takes --json
  const char* noRegistry = nullptr;  // the answer to a --registry it cannot use; null: it takes one
  const char* help = nullptr;        // its --help text; null for a server's verb, whose help lists its methods
  server_calls::Server server = server_calls::Server::QuillonLink;  // a server's verb: which
  int (*run)(const Invocation& invocation, Report& report) = nullptr;
};

// The verbs in the order the usage lists them.
const std::vector<Verb>& Verbs();
// The verb of exactly this name, or null.
const Verb* FindVerb(const std::string& name);

// The verbs, each in the source named.
int RunDemo(const Invocation& invocation, Report& report);     // demo.cpp
int RunWatch(const Invocation& invocation, Report& report);    // watch.cpp
int RunCall(const Invocation& invocation, Report& report);     // calls.cpp: quillonlink, hivegate
int RunProfile(const Invocation& invocation, Report& report);  // verbs.cpp
// serve.cpp and ctl.cpp, or serve_unavailable.cpp in a build without the
// control endpoint.
int RunServe(const Invocation& invocation, Report& report);
int RunCtl(const Invocation& invocation, Report& report);
int RunReplay(const Invocation& invocation, Report& report);  // replay.cpp

// The verbs' help texts, beside their functions.
extern const char kDemoHelp[];
extern const char kWatchHelp[];
extern const char kServeHelp[];
// ctl's is built from its table of verbs.
extern const char* const kCtlHelp;
extern const char kReplayHelp[];
// A server's verb's help: its methods with their arguments (calls.cpp).
void PrintMethods(server_calls::Server server);

}  // namespace host

#endif  // HOST_VERBS_H
