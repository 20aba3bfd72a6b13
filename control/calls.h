// POST /api/call: a method of either server called by name on this
// process's own server objects.
#ifndef HANDSET_CONTROL_CALLS_H
#define HANDSET_CONTROL_CALLS_H

#include <memory>

#include "api.h"

namespace handset::control {

// The endpoint's hold on the servers for one session of it. Made before the
// endpoint serves and destroyed once it has stopped serving: it loads the
// servers and initializes Hivegate once, so that the registry methods are
// called with no bracket of their own; the destructor uninitializes it.
// Hosts keep Hivegate's contract that Initialize and Uninitialize never run
// while another Hivegate call does.
//
// Where the endpoint's host is the only caller of the servers (Own: handset
// serve), a client may call Initialize and Uninitialize itself, and sees the
// counts it would see alone: the hold is given back before the client's
// first Initialize and taken again once the client's count is back to 0.
// In a host started with HANDSET_CONTROL (Shared), the application's calls
// share the module and its count: the endpoint calls neither for a client.
class Calls {
 public:
  enum class Modules { Own, Shared };
  explicit Calls(Modules modules);
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Ends the blocking calls now and every later one at once: before the
  // endpoint waits for its workers at its end.
  void EndWaits();

  // The function the Api calls for /api/call; valid while this lives.
  CallFn Function();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace handset::control

#endif  // HANDSET_CONTROL_CALLS_H
