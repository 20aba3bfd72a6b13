// POST /api/call; see calls.h.
#include "calls.h"

namespace handset::control {

CallFn MakeCallFunction() { return {}; }

}  // namespace handset::control
