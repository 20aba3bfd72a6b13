// serve, ctl and replay in a build without the control endpoint (no Boost.Beast for
// its target): the verbs are in the table all the same, and say so.
#include "report.h"
#include "verbs.h"

namespace host {

const char kServeHelp[] = "usage: handset serve\n\nThis build of the handset has no control endpoint.\n";
const char* const kCtlHelp = "usage: handset ctl URL VERB\n\nThis build of the handset has no control endpoint.\n";
const char kReplayHelp[] = "usage: handset replay FILE\n\nThis build of the handset has no control endpoint.\n";

namespace {

int Unavailable(Report& report) {
  report.Error("this build has no control endpoint (no Boost.Beast for its target)");
  return 1;
}

}  // namespace

int RunServe(const Invocation&, Report& report) { return Unavailable(report); }
int RunCtl(const Invocation&, Report& report) { return Unavailable(report); }
int RunReplay(const Invocation&, Report& report) { return Unavailable(report); }

}  // namespace host
