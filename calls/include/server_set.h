// Both servers as a host holds them, and the Hivegate lifecycle the hosts
// keep: the one "load the servers, make an object" of the command, the
// endpoint and the scripts, and the one bracket of Hivegate's registry
// methods. Above the deliverables; used by every host of the call library.
#ifndef SERVER_SET_H
#define SERVER_SET_H

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "comhost.h"
#include "server_calls.h"

namespace server_calls {

// The two servers as a host makes their objects: by default as an
// application on the handset does, through the platform's CoCreateInstance,
// which finds each server by its class key in the handset's registry and
// keeps its module loaded; or, once Load has been called, through the exports
// of the two libraries of a given folder, loaded once and kept loaded (for
// the tests that need given files).
class ServerSet {
 public:
  // Loads both from `directory` ("DIR/libquillonlink.so", ...). With
  // `preferLoaded`, a library this process has loaded already (an
  // application's own) is used instead, so that objects share its module.
  // False with a one-line reason when either cannot be loaded.
  bool Load(const std::string& directory, std::string& error, bool preferLoaded = false);
  bool Loaded() const { return m_quillonlink.Loaded() && m_hivegate.Loaded(); }

  // A new object of the server's class, holding the caller's one reference;
  // empty with `error` set when none is made. Through the class key, the
  // error names the platform's code and the key, and says how a profile gets
  // the servers' class keys.
  comhost::ComPtr<IUnknown> Create(Server server, std::string& error) const;
  // The server's DllCanUnloadNow, of the module its objects come from (S_OK
  // when no module of it is loaded).
  HRESULT CanUnloadNow(Server server) const;
  // The library Load loaded.
  const comhost::ServerModule& Module(Server server) const;

 private:
  comhost::ServerModule m_quillonlink, m_hivegate;
};

// One call as a host makes it: Hivegate's registry methods between an
// Initialize and an Uninitialize (both reported), every other method alone.
struct HostCall {
  std::optional<CallResult> initialize;
  CallResult call;
  std::optional<CallResult> uninitialize;
};

// Makes one call of `method` through `run` (which invokes it, collecting its
// debug lines as the host does), keeping the hosts' contract with Hivegate:
// Initialize and Uninitialize never run at the same time as each other, and
// Uninitialize never while a registry method runs, since the server's count
// is plain reads and writes. Every call made through here holds the
// process's one lifecycle lock: the bracket's calls (and a bare Initialize
// or Uninitialize) alone, registry methods together.
using Runner = std::function<CallResult(const MethodInfo& method, const std::vector<ArgValue>& args)>;
// The process's one lifecycle lock, for a host that calls Hivegate's
// methods itself: held alone for Initialize and Uninitialize, together for
// the registry methods.
std::shared_mutex& LifecycleLock();
HostCall CallAsHostsDo(Server server, const MethodInfo& method, const std::vector<ArgValue>& args, const Runner& run);

}  // namespace server_calls

#endif  // SERVER_SET_H
