// The handset command: the servers on a simulated handset, from a terminal.
#include <utf8.h>

#include <cstring>
#include <iostream>

#include "handset.h"
#include "serve.h"
#include "session.h"

namespace {

const char kUsage[] =
    "usage: handset [--registry FILE.reg] <verb> [args...]\n"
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
    "options:\n"
    "  --registry FILE.reg           run on this registry export and save changes back to it\n"
    "                                (a missing file starts from the default profile)\n"
    "  -h, --help                    this text, or a verb's own with 'handset <verb> --help'\n"
    "\n"
    "Exit status: 0 when the call was made, 1 when the handset or a server could not be\n"
    "used, 2 for a usage error.\n";

const char kDemoHelp[] =
    "usage: handset demo\n\nRuns a scripted session of both servers on the default profile: sensors, device\n"
    "information, keyboard slides seen by a monitor thread, registry reads and writes,\n"
    "versions with and without the version driver, application checks and launches.\n"
    "Exit status 0 when every object was released and no handle was left open.\n";

const char kWatchHelp[] =
    "usage: handset [--registry FILE.reg] watch\n\nStarts the keyboard monitor (StartEvent, then WaitEvent_QWERTY in a loop on a\n"
    "thread of its own). Type 'out' or 'in' to slide the keyboard; 'quit', the end of\n"
    "the input, Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the monitor with EndEvent,\n"
    "saves the session's changes to the --registry profile and says what was saved.\n";

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help" || arg == "help"; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Texts reach the handset as Unicode: bytes that are not UTF-8 would be
  // changed on the way, so they are refused rather than guessed at.
  for (size_t i = 0; i < args.size(); ++i) {
    auto bad = utf8::find_invalid(args[i].begin(), args[i].end());
    if (bad != args[i].end()) {
      std::cerr << "handset: argument " << i + 1 << " is not valid UTF-8 (at byte " << (bad - args[i].begin())
                << ")" << std::endl;
      return 2;
    }
  }
  std::string profile;
  while (!args.empty() && args[0].rfind("--", 0) == 0 && !IsHelp(args[0])) {
    if (args[0] == "--registry") {
      if (args.size() < 2 || args[1].empty()) {
        std::cerr << "handset: --registry needs a file name" << std::endl;
        return 2;
      }
      profile = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else {
      std::cerr << "handset: unknown option '" << args[0] << "' (handset --help)" << std::endl;
      return 2;
    }
  }
  if (args.empty() || IsHelp(args[0])) {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  std::string verb = args[0];
  args.erase(args.begin());
  bool help = !args.empty() && IsHelp(args[0]);

  if (verb == "profile") {
    if (help) {
      std::cout << "usage: handset profile\n\nPrints the built-in default profile as .reg text.\n";
      return 0;
    }
    std::cout << handset_default_profile();
    return 0;
  }
  if (verb == "ctl") return host::RunCtl(args);
  std::string listen = "127.0.0.1:0";
  if (verb == "serve") {
    if (help) {
      std::cout << host::kServeHelp;
      return 0;
    }
    // Its options may follow the verb too.
    while (!args.empty()) {
      if ((args[0] != "--listen" && args[0] != "--registry") || args.size() < 2 || args[1].empty()) {
        std::cerr << "handset: usage: handset serve [--registry FILE.reg] [--listen 127.0.0.1:PORT]" << std::endl;
        return 2;
      }
      (args[0] == "--listen" ? listen : profile) = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    // The endpoint is the one asked for here, not a second one from the
    // environment.
    ::unsetenv("HANDSET_CONTROL");
  }
  if (verb != "demo" && verb != "watch" && verb != "serve" && !host::KnownServer(verb)) {
    std::cerr << "handset: unknown verb '" << verb << "' (handset --help)" << std::endl;
    return 2;
  }
  if (help) {
    if (verb == "demo") std::cout << kDemoHelp;
    else if (verb == "watch") std::cout << kWatchHelp;
    else host::PrintMethods(verb);
    return 0;
  }
  if ((verb == "demo" || verb == "watch") && !args.empty()) {
    std::cerr << "handset: " << verb << " takes no arguments" << std::endl;
    return 2;
  }
  if (verb == "demo" && !profile.empty()) {
    std::cerr << "handset: demo runs on the default profile only" << std::endl;
    return 2;
  }

  host::Session session;
  std::string error;
  if (!session.Start(profile, error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  host::DebugLines::Install();
  int status;
  if (verb == "demo") status = host::RunDemo(session);
  else if (verb == "watch") status = host::RunWatch(session);
  else if (verb == "serve") status = host::RunServe(session, listen);
  else status = host::RunCall(session, verb, args);
  host::DebugLines::Uninstall();
  return status;
}
