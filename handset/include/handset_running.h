// The running handset of this process as the code linked into libhandset
// above it sees it: the control endpoint, its panel and the library's entry
// points that compose the handset with the endpoint. C++ only, and only
// inside libhandset (a host uses handset.h). Everything here is a plain
// record or a narrow view: the registry, the drivers and the C API's state
// stay the handset's own (handset/src).
#ifndef HANDSET_RUNNING_H
#define HANDSET_RUNNING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ceplatform.h"
#include "handset.h"
#include "handset_barrier.h"
#include "handset_value_fields.h"

namespace handset {

// Where the drivers keep what they know, in the simulated registry.
#define HS_KEY_SENSORS u"Software\\Zorvane\\Sensors"
#define HS_KEY_KEYPAD u"System\\CurrentControlSet\\Keypad"
#define HS_KEY_VERSIONS u"Software\\Zorvane\\Versions"
#define HS_KEY_APPLICATIONS u"Software\\Zorvane\\Applications"
#define HS_KEY_LAUNCHES u"Software\\Zorvane\\Launches"
#define HS_KEY_ZVR u"Drivers\\BuiltIn\\ZVR"

// A handset of this process: its drivers and its registry. Above the
// handset it is only held and read through the views below.
class Handset;

// The running handset, or null; it stays valid while the pointer is held.
std::shared_ptr<Handset> RunningHandset();
// HANDSET_ERR_NOT_READY, with the C API's explanation of it for
// handset_last_error_text.
uint32_t NotRunning();
// Ends every wait on the key events registered with the keypad now, as the
// handset's stop does, and leaves the handset running: for a host that
// bounds a wait of its own. False when the handset is not running.
bool EndKeyWaits();

// ---- what a handset holds, read as copies ---------------------------------

// A registry value: its name as first given, its type (HANDSET_REG_..., or
// any other number) and its bytes as the platform holds them (handset.h).
struct RegistryValue {
  std::u16string name;
  uint32_t type = HANDSET_REG_NONE;
  std::string data;
};
// A key with its values; `root` is the platform's root key (0x80000002 for
// HKEY_LOCAL_MACHINE), `path` as the key's first line writes it.
struct RegistryKey {
  DWORD root = 0;
  std::u16string path;
  std::vector<RegistryValue> values;
};

// A Dword of four bytes, as the drivers read it; false (and `value` as it
// was) for no such value, or one of another type.
bool ReadDword(const Handset& h, DWORD root, std::u16string_view path, std::u16string_view name, DWORD& value);
// The values of one key in the registry's order; empty for a missing key.
std::vector<RegistryValue> KeyValues(const Handset& h, DWORD root, std::u16string_view path);
// Every key with its values, in the order a save writes them.
std::vector<RegistryKey> RegistryKeys(const Handset& h);
// The registry as export text, UTF-8 without a mark whatever the profile's
// encoding.
std::string RegistryText(const Handset& h);
// How many values were set or deleted, and keys deleted, and not saved yet.
size_t UnsavedChanges(const Handset& h);
// The keypad's registrations held now (notification number and event
// name), and how many it has received.
std::vector<std::pair<DWORD, std::u16string>> KeyRegistrations(const Handset& h);
unsigned KeyRegistrationsMade(const Handset& h);

// Reads export text that is UTF-8 whatever its header says, as
// RegistryText gives it and a request body carries it: false with
// "<source>:<line>: <problem>" when it does not read.
bool CheckRegistryText(std::string_view utf8, const std::string& source, std::string& problem);
// Takes that text as the running handset's registry, as one unsaved change:
// HANDSET_OK; HANDSET_ERR_INVALID_PARAMETER with the problem, nothing
// changed, for a text that does not read; HANDSET_ERR_NOT_READY when the
// handset is not running. Neither sets handset_last_error_text.
uint32_t ReplaceRegistryText(std::string_view utf8, const std::string& source, std::string& problem);

// ---- devices and their faults ---------------------------------------------

struct DevicePresence {
  std::string name;  // as the servers open it, UTF-8
  bool present;
};
// The four devices, in a fixed order; empty when the handset is not running.
std::vector<DevicePresence> Devices();

// A fault a driver answers with on demand: for the control code asked for
// (0: every request), a wait before it answers, then the error as the
// request's last error (0: none; the request then goes on as usual).
struct DriverFault {
  DWORD dwCode = 0;
  DWORD dwError = 0;
  DWORD dwDelayMs = 0;
};
struct DeviceFault {
  std::string name;  // as the servers open it, UTF-8
  DriverFault fault;
};
// The faults set, in the devices' fixed order.
std::vector<DeviceFault> DeviceFaults();

// The four devices' names as the servers open them (UTF-8), in the fixed
// order of Devices().
const std::vector<std::string>& DeviceNames();
// The same names as one text: "ZVU0:, KBD1:, \ZVR0:, \ZVV0:".
std::string DeviceList();
// Why a fault cannot be set (neither an error nor a delay, a delay past
// HANDSET_MAX_FAULT_DELAY_MS); empty when it can.
std::string FaultProblem(const DriverFault& fault);

// ---- saves ----------------------------------------------------------------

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

// ---- one step, snapshots and the changes made from outside ----------------

// The handset's lock, which every function of the C API takes: held, a
// sequence of those functions on this thread is one step to every other
// caller (a snapshot taken or loaded, a recording begun). It may be taken
// again on the same thread.
std::unique_lock<std::recursive_mutex> HoldHandset();

// The running handset's snapshot (the format is the handset's own, see
// handset_snapshot_text); false when it is not running.
bool TakeSnapshot(std::string& text);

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
// must not block, nor call back into the handset, and cannot fail (the
// change is made, or is made next, whatever it does).
using ChangeObserver = void (*)(const OutsideChange& change) noexcept;
void SetChangeObserver(ChangeObserver observer);

// ---- start and stop -------------------------------------------------------

// The handset's own start and stop, which the library's exported
// handset_start and handset_stop wrap: the library as a whole also opens and
// closes the control endpoint that HANDSET_CONTROL asks for, above the
// handset.
uint32_t StartHandset(const char* profile_path, char* error, size_t error_size);
void StopHandset();
// A failed start's explanation, in the caller's buffer and for
// handset_last_error_text.
void SetStartError(char* error, size_t error_size, const std::string& text);

}  // namespace handset

#endif  // HANDSET_RUNNING_H
