// The verbs that reach a running handset: "handset serve" keeps one up with
// its control endpoint open, "handset ctl" speaks to such an endpoint.
#ifndef HOST_SERVE_H
#define HOST_SERVE_H

#include <optional>
#include <string>
#include <vector>

namespace host {

class Session;

// The command's arguments when their verb is serve or ctl (after any
// --registry before it): runs it and returns its exit status. Nothing for
// another verb.
std::optional<int> RunReachVerbs(const std::vector<std::string>& args);
// Runs until SIGINT, SIGTERM or SIGHUP; `listen` is "127.0.0.1:PORT".
int RunServe(Session& session, const std::string& listen);
// "handset ctl URL VERB ARGS...": the arguments after "ctl".
int RunCtl(const std::vector<std::string>& args);

extern const char kServeHelp[];
extern const char kCtlHelp[];

}  // namespace host

#endif  // HOST_SERVE_H
