// The handset command's option parser and usage; see command_line.h.
#include "command_line.h"

#include <utf8.h>

namespace host {

namespace {

// The command's own option with a value; a verb with options of its own
// lists its --registry among them.
const ValueOption kRegistry = {"--registry", "a file name", &Invocation::profile};
const ValueOption kSnapshot = {"--snapshot", "a file name", &Invocation::snapshot};

bool IsHelpOption(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Takes `option` at args[i] (and its value from args[i + 1] when it is given
// apart); false when args[i] is some other argument.
bool TakeValue(const ValueOption& option, const std::vector<std::string>& args, size_t& i, Invocation& invocation,
               std::string& error) {
  const std::string& arg = args[i];
  const std::string name = option.name;
  std::string value;
  if (arg == name) value = i + 1 < args.size() ? args[++i] : "";
  else if (arg.rfind(name + "=", 0) == 0) value = arg.substr(name.size() + 1);
  else return false;
  if (value.empty()) error = name + " needs " + option.needs;
  else invocation.*option.value = value;
  return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  Invocation& invocation = line.invocation;
  auto fail = [&](const std::string& error) {
    if (line.error.empty()) line.error = error;
  };
  // Texts reach the handset as Unicode: bytes that are not UTF-8 would be
  // changed on the way, so they are refused rather than guessed at.
  for (size_t i = 0; i < args.size(); ++i) {
    auto bad = utf8::find_invalid(args[i].begin(), args[i].end());
    if (bad != args[i].end()) {
      fail("argument " + std::to_string(i + 1) + " is not valid UTF-8 (at byte " +
           std::to_string(bad - args[i].begin()) + ")");
      break;
    }
  }

  bool options = true;    // until "--"
  size_t positional = 0;  // the verb and its arguments so far
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Verb* verb = invocation.verb;
    if (verb != nullptr && verb->arguments == Arguments::AsGiven) {
      if (invocation.args.empty() && (IsHelpOption(arg) || arg == "help")) line.help = true;
      else invocation.args.push_back(arg);
      continue;
    }
    // A negative number is an argument: the method says what it makes of it.
    bool option = options && arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
    if (!option) {
      // "help" is the verb's help only where the verb or the method goes.
      if (options && arg == "help" && positional < 2) {
        line.help = true;
      } else if (positional++ == 0) {
        line.verbName = arg;
        invocation.verb = FindVerb(arg);
      } else if (verb != nullptr && !verb->own.empty()) {
        fail(verb->misuse);
      } else {
        invocation.args.push_back(arg);
      }
      continue;
    }
    if (verb != nullptr && !verb->own.empty()) {
      if (IsHelpOption(arg)) {
        line.help = true;
        continue;
      }
      std::string error;
      bool taken = false;
      for (const ValueOption& own : verb->own)
        if ((taken = TakeValue(own, args, i, invocation, error))) break;
      if (!taken) error = verb->misuse;
      if (!error.empty()) fail(error);
      continue;
    }
    std::string error;
    if (arg == "--") options = false;
    else if (arg == "--json") line.json = true;
    else if (arg == "--version") line.version = true;
    else if (IsHelpOption(arg)) line.help = true;
    else if (!TakeValue(kRegistry, args, i, invocation, error) && !TakeValue(kSnapshot, args, i, invocation, error))
      error = "unknown option '" + server_calls::EscapeControls(arg) + "' (handset --help)";
    if (!error.empty()) fail(error);
  }
  return line;
}

std::string Misuse(const CommandLine& line) {
  const Verb& verb = *line.invocation.verb;
  if (verb.arguments == Arguments::None && !line.invocation.args.empty())
    return std::string(verb.name) + " takes no arguments";
  if (line.json && !verb.json)
    return std::string(verb.name) + " has no --json (its answers are JSON already: ctl state, the API)";
  if (!line.invocation.profile.empty() && verb.noRegistry != nullptr) return verb.noRegistry;
  if (!line.invocation.snapshot.empty()) {
    // A snapshot's registry would replace the profile's on its first save.
    if (!line.invocation.profile.empty())
      return "--snapshot starts from the snapshot's registry, which a --registry profile would be overwritten with: "
             "give one of them";
    if (verb.noRegistry != nullptr || verb.run == RunProfile) return std::string(verb.name) + " takes no --snapshot";
  }
  return "";
}

std::string UnknownVerb(const std::string& name) {
  return "unknown verb '" + server_calls::EscapeControls(name) + "' (handset --help)";
}

std::string Usage() {
  // The summaries start in one column; a longer form has its summary on the
  // line below.
  const size_t kColumn = 30;
  std::string verbs;
  for (const Verb& verb : Verbs()) {
    std::string form = verb.name;
    if (*verb.synopsis != '\0') form += std::string(" ") + verb.synopsis;
    verbs += "  " + form;
    verbs += form.size() < kColumn ? std::string(kColumn - form.size(), ' ') : "\n" + std::string(kColumn + 2, ' ');
    verbs += verb.summary;
    verbs += "\n";
  }
  return "usage: handset [options] <verb> [args...]\n"
         "\n"
         "Loads the real QuillonLink and Hivegate libraries through their exports, as an\n"
         "application does, on a simulated handset, and prints every call: its arguments,\n"
         "the debug lines it wrote, its out-parameters and its HRESULT.\n"
         "\n"
         "verbs:\n" +
         verbs +
         "\n"
         "options (before or after the verb; '--' ends them):\n"
         "  --registry FILE.reg           run on this registry export and save changes back to it\n"
         "  --registry=FILE.reg           (a missing file starts from the default profile)\n"
         "  --snapshot FILE               start from a snapshot (handset ctl snapshot save FILE)\n"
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
}

}  // namespace host
