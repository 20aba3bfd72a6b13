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
// while another Hivegate call does, and in a host started with
// HANDSET_CONTROL the application's calls share the module: the endpoint
// calls neither while it serves.
class Calls {
 public:
  Calls();
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // The function the Api calls for /api/call; valid while this lives.
  CallFn Function();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace handset::control

#endif  // HANDSET_CONTROL_CALLS_H
