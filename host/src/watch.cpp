// "handset watch": the keyboard monitor with the keyboard slid from the
// terminal.
#include <iostream>

#include "monitor.h"
#include "session.h"

namespace host {

int RunWatch(Session& session) {
  std::string error;
  if (!session.LoadServers(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  comhost::ComPtr<IQuillonLink> link(session.CreateQuillonLink());
  if (!link) {
    std::cerr << "handset: QuillonLink could not be created" << std::endl;
    return 1;
  }
  std::cout << "Watching the keyboard. Type 'out' or 'in' to slide it, 'quit' (or end the input) to stop."
            << std::endl;
  HRESULT hr = PrintCall("IQuillonLink::StartEvent()", [&](std::vector<Output>& out) {
    DWORD dwError = 0;
    HRESULT r = link->StartEvent(&dwError);
    out = {{"*pError", Dword(dwError)}};
    return r;
  });
  if (hr != S_OK) return 1;
  Monitor monitor(link.Get());
  monitor.Start();
  std::string line;
  while (monitor.Running() && std::getline(std::cin, line)) {
    if (line == "out" || line == "in") {
      std::cout << "handset: keyboard slid " << line << std::endl;
      DWORD dwSlideOut = 0;
      if (!monitor.Slide(line == "out", dwSlideOut)) std::cout << "handset: the monitor did not answer" << std::endl;
    } else if (line == "quit" || line == "stop" || line == "q") {
      break;
    } else if (!line.empty()) {
      std::cout << "handset: type 'out', 'in' or 'quit'" << std::endl;
    }
  }
  monitor.Stop();
  if (!session.Save(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace host
