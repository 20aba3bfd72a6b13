// One method of either interface, called by name with arguments from the
// command line: "handset quillonlink GetSensor 1".
#include <algorithm>
#include <iostream>

#include "report.h"
#include "session.h"

namespace host {

using server_calls::Server;

void PrintMethods(Server server) {
  const std::vector<server_calls::MethodInfo>& methods = server_calls::Methods(server);
  size_t width = 0;
  for (const auto& m : methods) width = std::max(width, server_calls::Signature(m).size());
  std::cout << "usage: handset [options] " << server_calls::CommandName(server) << " <Method> [args...]\n\n"
            << "Methods of " << server_calls::InterfaceName(server) << ":\n";
  for (const auto& m : methods) {
    std::string sig = server_calls::Signature(m);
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

int RunCall(Session& session, Server server, const std::vector<std::string>& args) {
  const char* itfName = server_calls::InterfaceName(server);
  if (args.empty()) {
    Report::Error(std::string("name a method of ") + itfName + " (handset " + server_calls::CommandName(server) +
                  " --help)");
    return 2;
  }
  const server_calls::MethodInfo* method = server_calls::FindMethod(server, args[0]);
  if (method == nullptr) {
    Report::Error(std::string(itfName) + " has no method '" + server_calls::EscapeControls(args[0]) + "' (handset " +
                  server_calls::CommandName(server) + " --help)");
    return 2;
  }
  std::vector<server_calls::ArgValue> values;
  try {
    values = server_calls::ParseArguments(*method, std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const server_calls::CallError& e) {
    Report::Error(e.what());
    return 2;
  }

  std::string error;
  if (!session.LoadServers(error)) {
    Report::Error(error);
    return 1;
  }
  comhost::ComPtr<IUnknown> itf = session.Create(server, error);
  if (!itf) {
    Report::Error(error);
    return 1;
  }
  server_calls::HostCall made = server_calls::CallAsHostsDo(
      server, *method, values,
      [&](const server_calls::MethodInfo& m, const std::vector<server_calls::ArgValue>& a) {
        return Run(server, itf.Get(), m, a);
      });
  if (made.initialize) Report::Call(*made.initialize);
  Report::MainCall(made.call);
  if (made.uninitialize) Report::Call(*made.uninitialize);
  itf.Reset();
  std::string summary;
  if (!session.Save(error, &summary)) {
    Report::Error(error);
    return 1;
  }
  Report::Set("saved", summary);
  return 0;
}

}  // namespace host
