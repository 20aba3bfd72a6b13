// The running handset inside the handset itself: what its C API's sources
// share beyond the view the code above it has (handset_running.h).
#ifndef HANDSET_SRC_RUNNING_H
#define HANDSET_SRC_RUNNING_H

#include <optional>
#include <string_view>

#include "drivers.h"
#include "handset_running.h"

namespace handset {

// Takes a device away (its opens then fail) or brings it back: a
// HANDSET_ERR_ code, with its explanation for handset_last_error_text.
uint32_t SetDevicePresent(std::string_view name, bool present);

// Sets a device's fault (std::nullopt: clears it): a HANDSET_ERR_ code,
// with its explanation for handset_last_error_text.
uint32_t SetDeviceFault(std::string_view name, const std::optional<DriverFault>& fault);

// Takes the text of `fresh` as the running handset's registry; false when
// the handset is not running.
bool ReplaceRegistry(const Registry& fresh);

// Passes a change to the observer, unless this thread is inside a step
// that is itself one change (a snapshot's load).
void Observe(const OutsideChange& change);
bool Observed();  // an observer is set
// While one lives on a thread, the changes it makes are not observed one by
// one.
class QuietChanges {
 public:
  QuietChanges();
  ~QuietChanges();
  QuietChanges(const QuietChanges&) = delete;
  QuietChanges& operator=(const QuietChanges&) = delete;

 private:
  bool m_was;
};

}  // namespace handset

#endif  // HANDSET_SRC_RUNNING_H
