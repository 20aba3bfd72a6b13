// A session of the handset command: the simulated handset started on a
// profile, both servers loaded through their exports, the debug output
// captured per call, and the printing of calls, out-parameters and results.
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <mutex>
#include <string>
#include <vector>

#include "ceplatform_ext.h"
#include "comhost.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "server_calls.h"
#include "server_set.h"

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

// Calls one method by its interface name with arguments as text, its debug
// lines collected, and reports the call as made on `thread`. Throws
// server_calls::CallError for an unknown method or a bad argument.
server_calls::CallResult Call(server_calls::Server server, IUnknown* itf, const std::string& method,
                              const std::vector<std::string>& args = {}, const std::string& thread = "main");
// Calls a method with arguments already parsed, its debug lines collected,
// and reports nothing.
server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args);
// Run, then reported.
server_calls::CallResult Call(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                              const std::vector<server_calls::ArgValue>& args, const std::string& thread = "main");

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
  // Loads both server libraries from beside the command.
  bool LoadServers(std::string& error);
  // A new object of the server's class; empty with `error` set.
  comhost::ComPtr<IUnknown> Create(server_calls::Server server, std::string& error) const {
    return m_servers.Create(server, error);
  }

  IQuillonLink* CreateQuillonLink();
  IHivegate* CreateHivegate();
  const comhost::ServerModule& QuillonLinkModule() const { return m_servers.Module(server_calls::Server::QuillonLink); }
  const comhost::ServerModule& HivegateModule() const { return m_servers.Module(server_calls::Server::Hivegate); }

 private:
  std::string m_profile;
  bool m_create = false;  // the profile file is made by the first Save
  bool m_started = false;
  server_calls::ServerSet m_servers;
};

// "SIGINT", "SIGTERM" or "SIGHUP", for the line that says why a session ended.
const char* SignalName(int signo);

// Verbs.
int RunCall(Session& session, server_calls::Server server, const std::vector<std::string>& args);
int RunWatch(Session& session);
int RunDemo(Session& session);
void PrintMethods(server_calls::Server server);

}  // namespace host

#endif  // HOST_SESSION_H
