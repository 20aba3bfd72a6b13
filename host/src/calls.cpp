// The verbs quillonlink and hivegate: one method of either interface, called
// by name with arguments from the command line ("handset quillonlink
// GetSensor 1"), and their help, the list of the interface's methods.
#include <algorithm>
#include <iostream>

#include "host_call.h"
#include "report.h"
#include "server_set.h"
#include "session.h"
#include "verbs.h"

namespace host {

using server_calls::Server;

// Works in two passes over the same table: the first finds the longest signature, the second pads
// each line to it, so both must build the text with the same Signature call.
void PrintMethods(Server server) {
  const std::vector<server_calls::MethodInfo>& methods = server_calls::Methods(server);
  size_t width = 0;
  for (const auto& m : methods) width = std::max(width, server_calls::Signature(m).size());
  std::cout << "usage: handset [options] " << server_calls::CommandName(server) << " <Method> [args...]\n\n"
            << "Methods of " << server_calls::InterfaceName(server) << ":\n";
  for (const auto& m : methods) {
    std::string sig = server_calls::Signature(m);
    // Since width is the maximum, the subtraction cannot wrap below 2: with a longest signature of
    // 40, one of 25 gets 17 spaces and the longest gets 2, so the help texts share a column.
    std::cout << "  " << sig << std::string(width + 2 - sig.size(), ' ') << m.help << "\n";
  }
  std::cout << "\nNumbers are decimal or 0x-hexadecimal";
  if (server == Server::Hivegate) std::cout << "; root keys are HKLM, HKCU, HKCR, HKU or an index";
  std::cout << ".\n"
               "Out-parameters are preset before the call (0xCDCDCDCD for a DWORD or LONG, 0xCDCD in\n"
               "every unit of a text buffer); one still holding it is shown as (not written).\n";
  if (server == Server::Hivegate)
    std::cout << "The registry methods are called between an Initialize and an Uninitialize, as an\n"
                 "application does; both are shown.\n";
}

int RunCall(const Invocation& invocation, Report& report) {
  const Server server = invocation.verb->server;
  const std::vector<std::string>& args = invocation.args;
  return RunOnHandset(invocation.profile, invocation.snapshot, report, [&](Session& session) {
    const char* itfName = server_calls::InterfaceName(server);
    if (args.empty()) {
      report.Error(std::string("name a method of ") + itfName + " (handset " + server_calls::CommandName(server) +
                   " --help)");
      return 2;
    }
    const server_calls::MethodInfo* method = server_calls::FindMethod(server, args[0]);
    if (method == nullptr) {
      report.Error(std::string(itfName) + " has no method '" + server_calls::EscapeControls(args[0]) + "' (handset " +
                   server_calls::CommandName(server) + " --help)");
      return 2;
    }
    std::vector<server_calls::ArgValue> values;
    try {
      values = server_calls::ParseArguments(*method, std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const server_calls::CallError& e) {
      report.Error(e.what());
      return 2;
    }

    std::string error;
    std::vector<comhost::ComPtr<IUnknown>> objects = session.Objects({server}, error);
    if (objects.empty()) {
      report.Error(error);
      return 1;
    }
    server_calls::HostCall made = server_calls::CallAsHostsDo(
        server, *method, values, [&](const server_calls::MethodInfo& m, const std::vector<server_calls::ArgValue>& a) {
          return Run(server, objects[0].Get(), m, a);
        });
    if (made.initialize) report.Call(*made.initialize);
    report.MainCall(made.call);
    if (made.uninitialize) report.Call(*made.uninitialize);
    objects.clear();
    std::string summary;
    if (!session.Save(error, &summary)) {
      report.Error(error);
      return 1;
    }
    report.Set("saved", summary);
    return 0;
  });
}

}  // namespace host
