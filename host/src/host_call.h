// A call as the handset command makes it: one method of either server by its
// interface name, the debug lines it writes collected under it (see
// debug_lines.h), and, for Call, the result reported. Used by every verb that
// calls the servers and by the monitor.
#ifndef HOST_HOST_CALL_H
#define HOST_HOST_CALL_H

#include <string>
#include <vector>

#include "server_calls.h"

namespace host {

class Report;

// Calls a method with arguments already parsed, its debug lines collected,
// and reports nothing.
server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args);
// Run, then reported as made on `thread`.
server_calls::CallResult Call(Report& report, server_calls::Server server, IUnknown* itf,
                              const server_calls::MethodInfo& method, const std::vector<server_calls::ArgValue>& args,
                              const std::string& thread = "main");
// The same by name with arguments as text. Throws server_calls::CallError
// for an unknown method or a bad argument.
server_calls::CallResult Call(Report& report, server_calls::Server server, IUnknown* itf, const std::string& method,
                              const std::vector<std::string>& args = {}, const std::string& thread = "main");

}  // namespace host

#endif  // HOST_HOST_CALL_H
