// POST /api/call: a method of either server called by name on this
// process's own server objects.
#ifndef HANDSET_CONTROL_CALLS_H
#define HANDSET_CONTROL_CALLS_H

#include "api.h"

namespace handset::control {

// The function the Api calls for /api/call; empty where calls are not built.
CallFn MakeCallFunction();

}  // namespace handset::control

#endif  // HANDSET_CONTROL_CALLS_H
