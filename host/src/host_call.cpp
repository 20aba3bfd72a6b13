// The command's calls of the servers; see host_call.h.
#include "host_call.h"

#include "debug_lines.h"
#include "report.h"

namespace host {

// Collect, Invoke and Take must run on the same thread, since lines are gathered per thread; a
// monitor's call therefore keeps its lines apart from the main thread's.
server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args) {
  DebugLines::Collect();
  server_calls::CallResult result;
  try {
    result = server_calls::Invoke(server, itf, method, args);
  } catch (...) {
    // The lines are discarded, but Take is still needed: it ends the collecting, without which
    // this thread's later lines would be held instead of reported as stray.
    DebugLines::Take();
    throw;
  }
  result.debugLines = DebugLines::Take();
  return result;
}

server_calls::CallResult Call(Report& report, server_calls::Server server, IUnknown* itf,
                              const server_calls::MethodInfo& method, const std::vector<server_calls::ArgValue>& args,
                              const std::string& thread) {
  server_calls::CallResult result = Run(server, itf, method, args);
  report.Call(result, thread);
  return result;
}

server_calls::CallResult Call(Report& report, server_calls::Server server, IUnknown* itf, const std::string& method,
                              const std::vector<std::string>& args, const std::string& thread) {
  const server_calls::MethodInfo* info = server_calls::FindMethod(server, method);
  // An unknown name or bad argument throws before Run, so nothing is collected, called or
  // reported.
  if (info == nullptr)
    throw server_calls::CallError(std::string(server_calls::InterfaceName(server)) + " has no method '" + method + "'");
  return Call(report, server, itf, *info, server_calls::ParseArguments(*info, args), thread);
}

}  // namespace host
