// A session of the handset command: the simulated handset started on a
// profile, both servers loaded through their exports, the debug output
// captured per call, and the printing of calls, out-parameters and results.
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ceplatform_ext.h"
#include "comhost.h"
#include "hivegate.h"
#include "quillonlink.h"

namespace host {

// The debug lines written on this thread since the last Take, for printing
// under the call that wrote them. Lines of threads that collect nothing are
// printed at once, marked with the thread's label.
class DebugLines {
 public:
  static void Install();
  static void Uninstall();
  // Starts collecting on this thread.
  static void Collect();
  static std::vector<std::string> Take();
  // Lines of this thread, when not collected, are printed with this label.
  static void Label(const std::string& label);
};

// One out-parameter or outcome, as printed under a call.
struct Output {
  std::string name;
  std::string value;
};

// Prints "Interface::Method(args)", the call's debug lines, each output and
// the result, in that order. Returns the result.
HRESULT PrintCall(const std::string& call, const std::function<HRESULT(std::vector<Output>&)>& body);

std::string Hex32(DWORD value);
std::string Dword(DWORD value);  // "5" or "4294967295 (0xFFFFFFFF)"
std::string Text(const WCHAR* text);

class Session {
 public:
  Session() = default;
  ~Session();

  // Starts the handset on `profile` (empty: the default profile). A profile
  // that does not exist yet starts from the default and is created on Save.
  bool Start(const std::string& profile, std::string& error);
  // Stops the handset; its drivers release every event they held.
  void Stop();
  // Writes this session's changes to the profile it came from, when there
  // are any; `summary` says what was saved.
  bool Save(std::string& error, std::string* summary = nullptr);
  // Loads a server library from beside the command.
  bool LoadServers(std::string& error);

  IQuillonLink* CreateQuillonLink();
  IHivegate* CreateHivegate();
  const comhost::ServerModule& QuillonLinkModule() const { return m_quillonlink; }
  const comhost::ServerModule& HivegateModule() const { return m_hivegate; }

 private:
  std::string m_profile;
  bool m_create = false;  // the profile file is made by the first Save
  bool m_started = false;
  comhost::ServerModule m_quillonlink;
  comhost::ServerModule m_hivegate;
};

// A bad argument or an unknown method of CallMethod.
struct CallError {
  std::string message;
};

// Calls one method of `itf` (IQuillonLink for "quillonlink", IHivegate for
// "hivegate") by its interface name with arguments as a command line gives
// them, and prints the call; throws CallError for a bad argument.
HRESULT CallMethod(const std::string& server, void* itf, const std::string& name, const std::vector<std::string>& args);

// Verbs.
int RunCall(Session& session, const std::string& server, const std::vector<std::string>& args);
int RunWatch(Session& session);
int RunDemo(Session& session);
void PrintMethods(const std::string& server);
bool KnownServer(const std::string& server);

}  // namespace host

#endif  // HOST_SESSION_H
