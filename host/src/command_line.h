// The handset command's one option parser. It reads the command's options
// (--registry, --json, --version, --help, and "--" that ends them) before or
// after the verb, a verb's own options after it (serve's), the verb and its
// arguments, as the table in verbs.h says each verb takes them; it words the
// usage errors of a command line (a verb's own refusals are in its row) and
// the usage itself. Used by main.
#ifndef HOST_COMMAND_LINE_H
#define HOST_COMMAND_LINE_H

#include <string>
#include <vector>

#include "verbs.h"

namespace host {

struct CommandLine {
  std::string verbName;   // the first argument that is no option, as given; "" when none
  Invocation invocation;  // its verb is null when none is named or the name is no verb's
  bool json = false;
  bool version = false;
  bool help = false;  // --help, -h, or "help" where the verb or its first argument goes
  // The first reason the command line cannot be read; empty when it can. An
  // argument that is not UTF-8 is the reason whatever else is wrong.
  std::string error;
};

// Never throws: a refused command line comes back with its error, read on
// to its end so that a --json after the fault still asks for the document.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// What the verb named does not take of what it was given ("demo takes no
// arguments", a --json or --registry it cannot use); empty when nothing.
std::string Misuse(const CommandLine& line);
// "unknown verb 'NAME' (handset --help)".
std::string UnknownVerb(const std::string& name);

// The command's usage, its verbs listed from the table.
std::string Usage();

}  // namespace host

#endif  // HOST_COMMAND_LINE_H
