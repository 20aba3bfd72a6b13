// A session of the handset command: the simulated handset started on a
// profile and saved back to it, and the objects of both servers the verb
// calls, made through their class keys in that profile. Used by the verbs that run the handset in
// the command's own process (demo, watch, serve, a call).
#ifndef HOST_SESSION_H
#define HOST_SESSION_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "comhost.h"
#include "server_calls.h"
#include "server_set.h"

namespace host {

class Report;

class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the handset on `profile` (empty: the default profile). A profile
  // that does not exist yet starts from the default and is created on Save.
  bool Start(const std::string& profile, std::string& error);
  // Makes the handset the snapshot's in the file at `path` (its lines named
  // FILE:LINE when it does not read).
  bool LoadSnapshot(const std::string& path, std::string& error);
  // Stops the handset; its drivers release every event they held.
  void Stop();
  // Writes this session's changes to the profile it came from, when there
  // are any; `summary` says what was saved.
  bool Save(std::string& error, std::string* summary = nullptr);

  // An object of each server named, in that order, made as an application
  // on the handset makes it (CoCreateInstance, through the class keys of the
  // handset's registry): how every verb comes by the objects it calls. Each
  // object's IUnknown is its IQuillonLink or IHivegate. Empty, with `error`
  // set, when an object cannot be made.
  std::vector<comhost::ComPtr<IUnknown>> Objects(std::initializer_list<server_calls::Server> servers,
                                                 std::string& error);
  HRESULT CanUnloadNow(server_calls::Server server) const { return m_servers.CanUnloadNow(server); }

 private:
  std::string m_profile;
  bool m_create = false;  // the profile file is made by the first Save
  bool m_started = false;
  server_calls::ServerSet m_servers;
};

// Runs `verb` on a handset started on `profile`, with the process's debug
// output going to `report` meanwhile; a handset that does not start is
// reported and answered with status 1.
int RunOnHandset(const std::string& profile, Report& report, const std::function<int(Session&)>& verb);
// With a `snapshot`, the handset starts from the snapshot in that file.
int RunOnHandset(const std::string& profile, const std::string& snapshot, Report& report,
                 const std::function<int(Session&)>& verb);

}  // namespace host

#endif  // HOST_SESSION_H
