// The verbs that reach a running handset: "handset serve" keeps one up with
// its control endpoint open, "handset ctl" speaks to such an endpoint.
#ifndef HOST_SERVE_H
#define HOST_SERVE_H

#include <string>
#include <vector>

namespace host {

class Session;

// Runs until SIGINT, SIGTERM or SIGHUP; `listen` is "127.0.0.1:PORT".
int RunServe(Session& session, const std::string& listen);
// "handset ctl URL VERB ARGS...": the arguments after "ctl".
int RunCtl(const std::vector<std::string>& args);

extern const char kServeHelp[];
extern const char kCtlHelp[];

}  // namespace host

#endif  // HOST_SERVE_H
