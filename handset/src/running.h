// The handset of this process as the control endpoint and the library's
// entry points see it: inside libhandset only.
#ifndef HANDSET_RUNNING_H
#define HANDSET_RUNNING_H

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers.h"

namespace handset {

// The running handset, or null; it stays valid while the pointer is held.
std::shared_ptr<Handset> RunningHandset();
// HANDSET_ERR_NOT_READY, with the C API's explanation of it for
// handset_last_error_text.
uint32_t NotRunning();
// Ends every wait on the key events registered with the keypad now, as the
// handset's stop does, and leaves the handset running: for a host that
// bounds a wait of its own. False when the handset is not running.
bool EndKeyWaits();

struct DevicePresence {
  std::string name;  // as the servers open it, UTF-8
  bool present;
};
// The four devices, in a fixed order; empty when the handset is not running.
std::vector<DevicePresence> Devices();

// Takes a device away (its opens then fail) or brings it back: a
// HANDSET_ERR_ code, with its explanation for handset_last_error_text.
uint32_t SetDevicePresent(std::string_view name, bool present);

// Sets a device's fault (std::nullopt: clears it): a HANDSET_ERR_ code,
// with its explanation for handset_last_error_text.
uint32_t SetDeviceFault(std::string_view name, const std::optional<DriverFault>& fault);
struct DeviceFault {
  std::string name;  // as the servers open it, UTF-8
  DriverFault fault;
};
// The faults set, in the devices' fixed order.
std::vector<DeviceFault> DeviceFaults();

// True when the handset saves its changes with no delay (handset_autosave
// with 0): a route that changes the registry then saves before it answers,
// so that what it acknowledges is on disk.
bool SavesAtOnce();

// Called once a save has written every change made before the wait began
// (true), or when it could not (false, with why: the save failed, there is
// no profile, or the handset is ending).
using SaveDone = std::function<void(bool saved, const std::string& error)>;
// Has the saver save now and call `done` when it has, on its own thread
// (or on this one when there is nothing to wait for): a request that
// answers once its change is on disk waits so without holding a thread,
// and requests that come together share one save.
void WhenSaved(SaveDone done);
// Answers every request still waiting for a save (false: the handset is
// ending) once the save under way has given up waiting for another
// process's lock or ended: for an endpoint that closes.
void AbandonSaveWaits();

// How the saves to the profile go.
struct SaveHealth {
  bool profile = false;   // the handset saves to a profile (handset_autosave)
  uint32_t failures = 0;  // saves failed in a row; 0: the last succeeded
  std::string reason;     // why the last failed
  uint64_t sinceMs = 0;   // when the first of them failed, ms since the epoch
};
SaveHealth SaveState();

// Takes the text of `fresh` as the running handset's registry; false when
// the handset is not running.
bool ReplaceRegistry(const Registry& fresh);

// The handset's lock, which every function of the C API takes: held, a
// sequence of those functions on this thread is one step to every other
// caller (a snapshot taken or loaded, a recording begun). It may be taken
// again on the same thread.
std::unique_lock<std::recursive_mutex> HoldHandset();

// The four devices' names as the servers open them (UTF-8), in the fixed
// order of Devices().
const std::vector<std::string>& DeviceNames();
// The same names as one text: "ZVU0:, KBD1:, \ZVR0:, \ZVV0:".
std::string DeviceList();
// Why a fault cannot be set (neither an error nor a delay, a delay past
// HANDSET_MAX_FAULT_DELAY_MS); empty when it can.
std::string FaultProblem(const DriverFault& fault);

// A change made to the handset from outside, through the C API (every door
// reaches it so): what a recording keeps. The drivers' own writes (a
// sensor switched by a server, a launch counted) are not among them.
struct OutsideChange {
  enum class Kind {
    Slide,        // out
    Remove,       // device
    Restore,      // device
    Fault,        // device, fault
    ClearFault,   // device
    SetDword,     // root, key, name, number
    SetString,    // root, key, name, text (keeps an expandable string's type)
    SetValue,     // root, key, name, type, data
    DeleteValue,  // root, key, name
    DeleteKey,    // root, key
    Registry,     // text: the whole registry's new .reg text (UTF-8)
    Snapshot,     // text: the snapshot loaded
  };
  Kind kind = Kind::Slide;
  bool out = false;
  std::string device{};
  DriverFault fault{};
  uint32_t root = 0;
  std::string key{}, name{}, text{}, data{};
  uint32_t number = 0, type = 0;
};
// The one observer of the changes (null: none), called on the changing
// thread with the handset's lock held, before a change with an effect
// others see (a slide) and after one that had none yet (a value set): it
// must not block, nor call back into the handset.
using ChangeObserver = void (*)(const OutsideChange& change);
void SetChangeObserver(ChangeObserver observer);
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

// The handset's own start and stop, which the library's exported
// handset_start and handset_stop wrap: the library as a whole also opens and
// closes the control endpoint that HANDSET_CONTROL asks for, above this layer.
uint32_t StartHandset(const char* profile_path, char* error, size_t error_size);
void StopHandset();
// A failed start's explanation, in the caller's buffer and for
// handset_last_error_text.
void SetStartError(char* error, size_t error_size, const std::string& text);

}  // namespace handset

#endif  // HANDSET_RUNNING_H
