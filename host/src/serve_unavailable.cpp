// serve and ctl in a build without the control endpoint: they say so.
#include <iostream>

#include "serve.h"

namespace host {

const char kServeHelp[] = "usage: handset serve\n\nThis build of the handset has no control endpoint.\n";
const char kCtlHelp[] = "usage: handset ctl URL VERB\n\nThis build of the handset has no control endpoint.\n";

std::optional<int> RunReachVerbs(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "serve" || a == "ctl") {
      std::cerr << "handset: this build has no control endpoint (no cpp-httplib for its target)" << std::endl;
      return 1;
    }
    if (a.rfind("-", 0) != 0) break;
  }
  return std::nullopt;
}

int RunServe(Session&, const std::string&) {
  std::cerr << "handset: this build has no control endpoint (no cpp-httplib for its target)" << std::endl;
  return 1;
}

int RunCtl(const std::vector<std::string>&) {
  std::cerr << "handset: this build has no control endpoint (no cpp-httplib for its target)" << std::endl;
  return 1;
}

}  // namespace host
