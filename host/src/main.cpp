// The handset command: the servers on a simulated handset, from a terminal.
#include <utf8.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "handset.h"
#include "report.h"
#include "serve.h"
#include "session.h"

namespace {

const char kUsage[] =
    "usage: handset [options] <verb> [args...]\n"
    "\n"
    "Loads the real QuillonLink and Hivegate libraries through their exports, as an\n"
    "application does, on a simulated handset, and prints every call: its arguments,\n"
    "the debug lines it wrote, its out-parameters and its HRESULT.\n"
    "\n"
    "verbs:\n"
    "  demo                          a whole session of both servers on the default profile\n"
    "  quillonlink <Method> [args]   call one method of IQuillonLink (--help lists them)\n"
    "  hivegate <Method> [args]      call one method of IHivegate (--help lists them)\n"
    "  watch                         run the keyboard monitor; slide the keyboard by typing\n"
    "  profile                       print the built-in default profile (.reg text)\n"
    "  serve [--listen 127.0.0.1:PORT]\n"
    "                                keep a handset up with its control endpoint and panel\n"
    "  ctl URL VERB [args]           drive a running handset through its endpoint\n"
    "\n"
    "options (before or after the verb; '--' ends them):\n"
    "  --registry FILE.reg           run on this registry export and save changes back to it\n"
    "  --registry=FILE.reg           (a missing file starts from the default profile)\n"
    "  --json                        one JSON document on standard output instead of lines:\n"
    "                                every call with its arguments, debug lines, out-parameters\n"
    "                                (each marked written or not) and HRESULT\n"
    "  --version                     the command's version\n"
    "  -h, --help                    this text, or a verb's own with 'handset <verb> --help'\n"
    "\n"
    "Out-parameters are preset before each call (0xCDCDCDCD, or 0xCDCD in each unit of a\n"
    "text buffer); one the call left holding it is shown as (not written). Texts are\n"
    "printed quoted, with backslash escapes for quotes and control characters.\n"
    "\n"
    "Exit status: 0 when the call was made, 1 when the handset or a server could not be\n"
    "used, 2 for a usage error.\n";

const char kDemoHelp[] =
    "usage: handset demo\n\nRuns a scripted session of both servers on the default profile: sensors, device\n"
    "information, keyboard slides seen by a monitor thread, registry reads and writes,\n"
    "versions with and without the version driver, application checks and launches.\n"
    "Exit status 0 when every object was released and no handle was left open.\n";

const char kProfileHelp[] = "usage: handset [--json] profile\n\nPrints the built-in default profile as .reg text.\n";

const char kWatchHelp[] =
    "usage: handset [options] watch\n\nStarts the keyboard monitor (StartEvent, then WaitEvent_QWERTY in a loop on a\n"
    "thread of its own). Type 'out' or 'in' to slide the keyboard; 'quit', the end of\n"
    "the input, Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the monitor with EndEvent,\n"
    "saves the session's changes to the --registry profile and says what was saved.\n"
    "Commands are read trimmed and in any case; prompts go to standard error, the\n"
    "session's record to standard output (one JSON document with --json).\n";


struct Options {
  std::string profile;
  bool json = false;
  bool version = false;
  bool help = false;
  std::vector<std::string> positional;  // the verb and its arguments
};

// Options anywhere before a "--"; everything else, and all after it, is the
// verb and its arguments in their order. Throws the usage error's text.
Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options || a.size() < 2 || a[0] != '-') {
      // "help" is the verb's help only where the verb or the method goes.
      if (options && a == "help" && o.positional.size() < 2) o.help = true;
      else o.positional.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--registry" || a.rfind("--registry=", 0) == 0) {
      std::string value = a == "--registry" ? (i + 1 < args.size() ? args[++i] : "") : a.substr(11);
      if (value.empty()) throw std::string("--registry needs a file name");
      o.profile = value;
    } else if (a[1] != '-' && a[1] >= '0' && a[1] <= '9') {
      o.positional.push_back(a);  // a negative number: the method says what it makes of it
    } else {
      throw "unknown option '" + server_calls::EscapeControls(a) + "' (handset --help)";
    }
  }
  return o;
}

// Ends a run that failed before the verb ran.
int UsageError(const std::string& message, int status = 2) {
  host::Report::Error(message);
  return host::Report::Finish(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool json = std::find(args.begin(), std::find(args.begin(), args.end(), "--"), "--json") !=
              std::find(args.begin(), args.end(), "--");
  // Texts reach the handset as Unicode: bytes that are not UTF-8 would be
  // changed on the way, so they are refused rather than guessed at.
  for (size_t i = 0; i < args.size(); ++i) {
    auto bad = utf8::find_invalid(args[i].begin(), args[i].end());
    if (bad != args[i].end()) {
      if (json) host::Report::UseJson("");
      return UsageError("argument " + std::to_string(i + 1) + " is not valid UTF-8 (at byte " +
                        std::to_string(bad - args[i].begin()) + ")");
    }
  }
  // serve and ctl take options of their own.
  if (std::optional<int> status = host::RunReachVerbs(args)) return *status;
  Options o;
  try {
    o = ParseOptions(args);
  } catch (const std::string& message) {
    if (json) host::Report::UseJson("");
    return UsageError(message);
  }
  std::string verb = o.positional.empty() ? "" : o.positional[0];
  if (o.json) host::Report::UseJson(verb);
  if (o.version) {
    if (o.json) {
      host::Report::Set("version", HANDSET_VERSION);
      return host::Report::Finish(0);
    }
    std::cout << "handset " HANDSET_VERSION "\n";
    return 0;
  }
  if (verb.empty()) {
    if (o.help) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << kUsage;
    if (o.json) host::Report::Set("error", "no verb given");
    return host::Report::Finish(2);
  }
  std::vector<std::string> verbArgs(o.positional.begin() + 1, o.positional.end());

  server_calls::Server server = server_calls::Server::QuillonLink;
  bool isServer = (verb == "quillonlink" || verb == "hivegate") && server_calls::ParseServer(verb, server);
  if (verb != "demo" && verb != "watch" && verb != "profile" && !isServer)
    return UsageError("unknown verb '" + server_calls::EscapeControls(verb) + "' (handset --help)");
  if (o.help) {
    if (verb == "demo") std::cout << kDemoHelp;
    else if (verb == "watch") std::cout << kWatchHelp;
    else if (verb == "profile") std::cout << kProfileHelp;
    else host::PrintMethods(server);
    return 0;
  }
  if (verb == "profile") {
    if (!verbArgs.empty()) return UsageError("profile takes no arguments");
    if (!o.json) {
      std::cout << handset_default_profile();
      return 0;
    }
    host::Report::Set("profile", handset_default_profile());
    return host::Report::Finish(0);
  }
  if ((verb == "demo" || verb == "watch") && !verbArgs.empty()) return UsageError(verb + " takes no arguments");
  if (verb == "demo" && !o.profile.empty()) return UsageError("demo runs on the default profile only");

  host::Session session;
  std::string error;
  if (!session.Start(o.profile, error)) return UsageError(error, 1);
  host::DebugLines::Install();
  int status;
  if (verb == "demo") status = host::RunDemo(session);
  else if (verb == "watch") status = host::RunWatch(session);
  else status = host::RunCall(session, server, verbArgs);
  session.Stop();
  host::DebugLines::Uninstall();
  return host::Report::Finish(status);
}
