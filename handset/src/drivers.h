// The simulated handset's state and its four stream drivers. Every driver
// checks the buffer lengths of a request before it touches a buffer, switches
// once on the code and fails an unknown code with ERROR_NOT_SUPPORTED.
//
// Sharing: like a file, a device opened with share mode 0 is refused
// (ERROR_SHARING_VIOLATION) while any other handle to it is open, and while
// such an exclusive handle is open every other open is refused. Opens that
// share read and write get along with each other.
#ifndef HANDSET_DRIVERS_H
#define HANDSET_DRIVERS_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ceplatform_ext.h"
#include "handset_running.h"
#include "registry.h"

namespace handset {

class Handset {
 public:
  explicit Handset(const Registry& initial) : registry(initial) {}
  ~Handset();
  // Ends every wait on the key events registered with the keypad and closes
  // its own handles to them; called when the handset stops, since the
  // drivers (and so this object) may outlive their registration. Answers
  // how many registrations it ended.
  unsigned Shutdown();
  // Ends every wait on the key events registered now and keeps the
  // registrations: a later notice signals an ended event, and the next
  // registration of an id takes its place.
  void EndWaits();

  Registry registry;

  void SlideKeyboard(bool out);
  // The keypad's registrations: a new one for a notification number replaces
  // the old. The keypad keeps its own handle to each registered event; false
  // when the handle is not a live event.
  bool Register(DWORD dwNotifyId, HANDLE hCallerEvent);
  unsigned RegistrationsMade() const;
  // The registrations held now: notification number and event name.
  std::vector<std::pair<DWORD, WString>> Registrations() const;
  // The data of the last key notice sent to the event of this name.
  bool EventData(WStringView name, DWORD& data) const;
  // Version texts for both version paths.
  bool VersionText(WStringView searchKey, WString& text) const;

  // A slide that no wait has seen yet: a registered key event still
  // signalled (or, after LoadSlide with nobody registered, the notice kept
  // for the next registration), and whether it was out. Nothing when none.
  std::optional<bool> PendingSlide();
  // Makes the pending slide this one (nothing: none), as one step under the
  // keypad's lock: each registered event is signalled with the notice's
  // data as a slide signals it, waking its waiter, or reset when there is
  // none; with nobody registered the notice waits for the next
  // registration, which is then signalled at once. It allocates nothing, so
  // it can end a step that must not fail part-way.
  void LoadSlide(std::optional<bool> pending);

 private:
  struct Registration {
    DWORD dwNotifyId;
    HANDLE hEvent;  // the keypad's own handle
    WString name;
  };
  mutable std::mutex m_mutex;
  std::vector<Registration> m_registrations;
  // A notice's data by event name. Each registered name has its entry (empty
  // until a notice), made when it registers: a notice given, a loaded
  // snapshot's among them, allocates nothing.
  std::map<WString, std::optional<DWORD>, std::less<>> m_eventData;
  unsigned m_registrationsMade = 0;
  std::optional<DWORD> m_keptNotice;  // for the next registration (LoadSlide)
};

// Open bookkeeping shared by the four drivers.
class SimDriver : public ceplat::StreamDriver {
 public:
  // A request's buffers as the device manager hands them over.
  struct Request {
    const BYTE* pBufIn;
    DWORD dwLenIn;
    BYTE* pBufOut;
    DWORD dwLenOut;
    DWORD* pdwActualOut;
  };
  // The driver keeps the handset alive while a handle to it is open.
  explicit SimDriver(std::shared_ptr<Handset> handset) : m_owner(std::move(handset)), m_handset(*m_owner) {}
  ULONG_PTR Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) override;
  BOOL IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                 DWORD* pdwActualOut) override;
  void Close(ULONG_PTR hOpenContext) override;

 protected:
  virtual BOOL Dispatch(DWORD dwCode, const Request& request) = 0;
  std::shared_ptr<Handset> m_owner;
  Handset& m_handset;

 private:
  // The opens held: how many shared ones, or kHeldExclusively while the one
  // exclusive open is. An open's context says which kind it was.
  static constexpr uint32_t kHeldExclusively = 0xFFFFFFFF;
  static constexpr ULONG_PTR kSharedContext = 1;
  static constexpr ULONG_PTR kExclusiveContext = 2;
  std::atomic<uint32_t> m_opens{0};
};

// A driver with a fault that can be set and cleared while it runs: the
// servers see exactly what a failing or slow driver gives them. Opens and
// closes pass unchanged.
class FaultableDriver : public ceplat::StreamDriver {
 public:
  explicit FaultableDriver(std::shared_ptr<ceplat::StreamDriver> inner) : m_inner(std::move(inner)) {}
  void SetFault(const std::optional<DriverFault>& fault);
  std::optional<DriverFault> Fault() const;

  ULONG_PTR Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) override;
  BOOL IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                 DWORD* pdwActualOut) override;
  void Close(ULONG_PTR hOpenContext) override;

 private:
  std::shared_ptr<ceplat::StreamDriver> m_inner;
  mutable std::mutex m_mutex;
  std::optional<DriverFault> m_fault;
};

std::shared_ptr<ceplat::StreamDriver> MakeUtilityDriver(std::shared_ptr<Handset> handset);
std::shared_ptr<ceplat::StreamDriver> MakeKeypadDriver(std::shared_ptr<Handset> handset);
std::shared_ptr<ceplat::StreamDriver> MakeRegistryDriver(std::shared_ptr<Handset> handset);
std::shared_ptr<ceplat::StreamDriver> MakeVersionDriver(std::shared_ptr<Handset> handset);

}  // namespace handset

#endif  // HANDSET_DRIVERS_H
