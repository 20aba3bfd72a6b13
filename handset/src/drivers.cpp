// The simulated utility, keypad, registry and version drivers.
#include "drivers.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "zvdriver.h"

namespace handset {

namespace {

// A text field of a wire record: up to its first NUL, never past the field.
// A view of the caller's copy of the record, so a request copies no text.
WStringView FieldText(const WCHAR (&field)[ZV_TEXT_CCH]) {
  // A field without a NUL gives all ZV_TEXT_CCH units. The view points into the record, so the
  // record must outlive it.
  size_t n = 0;
  while (n < ZV_TEXT_CCH && field[n] != 0) ++n;
  return WStringView(field, n);
}

// Writes at most 259 units and a terminator, zeros after it.
void SetFieldText(WCHAR (&field)[ZV_TEXT_CCH], WStringView text) {
  // Clearing the whole field first keeps the rest of a longer earlier text from going back to the
  // caller behind a shorter new one.
  memset(field, 0, sizeof(field));
  size_t n = text.size() < ZV_TEXT_CCH - 1 ? text.size() : ZV_TEXT_CCH - 1;
  memcpy(field, text.data(), n * sizeof(WCHAR));
}

// Returns FALSE so that a handler can set the error and leave in one statement.
BOOL Fail(DWORD dwError) {
  SetLastError(dwError);
  return FALSE;
}

using Request = SimDriver::Request;

// No record on that side of a request.
struct NoRecord {};

// Whether a request's buffers hold its records: the input buffer an In,
// and the output buffer room for an Out (NoRecord: that side carries none).
// The In is copied into `in`; `out`, when given, receives the output
// buffer's record as the caller sent it, for a request whose record travels
// there both ways. Buffers are bytes with no record's alignment, so records
// are copied, never cast. Every driver answers a missing or short buffer
// with ERROR_INVALID_PARAMETER, whichever side it is.
template <class In, class Out>
bool Records(const Request& request, In* in, Out* out = nullptr) {
  constexpr bool kIn = !std::is_same_v<In, NoRecord>, kOut = !std::is_same_v<Out, NoRecord>;
  if constexpr (kIn) {
    if (request.pBufIn == nullptr || request.dwLenIn < sizeof(In)) return false;
  }
  if constexpr (kOut) {
    if (request.pBufOut == nullptr || request.dwLenOut < sizeof(Out)) return false;
  }
  if constexpr (kIn) memcpy(in, request.pBufIn, sizeof(In));
  if constexpr (kOut) {
    if (out != nullptr) memcpy(out, request.pBufOut, sizeof(Out));
  }
  return true;
}

// The request answered with its output record and that record's size as
// the byte count, or with no output and a count of 0.
template <class Out>
BOOL Answer(const Request& request, const Out& out) {
  memcpy(request.pBufOut, &out, sizeof(out));
  if (request.pdwActualOut != nullptr) *request.pdwActualOut = sizeof(out);
  return TRUE;
}
BOOL Done(const Request& request) {
  if (request.pdwActualOut != nullptr) *request.pdwActualOut = 0;
  return TRUE;
}

// A sensor's value name: its type in decimal, written into `digits`.
WStringView SensorName(DWORD dwSensorType, WCHAR (&digits)[10]) {
  // Digits are filled in from the end: type 12 puts '2' at index 9 and '1' at index 8, and the
  // view covers the last two units. Ten units hold the largest DWORD, 4294967295, and the do loop
  // gives "0" for type 0. The view points into the caller's array, which must stay alive while the
  // name is used.
  size_t at = sizeof(digits) / sizeof(digits[0]);
  do {
    digits[--at] = static_cast<WCHAR>(u'0' + dwSensorType % 10);
    dwSensorType /= 10;
  } while (dwSensorType != 0);
  return WStringView(digits + at, sizeof(digits) / sizeof(digits[0]) - at);
}

// "ZVU0:": sensor switches, registry number reads and key-notice data.
class UtilityDriver final : public SimDriver {
 public:
  using SimDriver::SimDriver;

 protected:
  BOOL Dispatch(DWORD dwCode, const Request& r) override {
    switch (dwCode) {
      case IOCTL_ZVU_SENSOR_SET: {
        SENSOR_CONTROL control;
        if (!Records<SENSOR_CONTROL, NoRecord>(r, &control)) return Fail(ERROR_INVALID_PARAMETER);
        WCHAR digits[10];
        if (m_handset.registry.SetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_SENSORS, SensorName(control.dwSensorType, digits),
                                        control.dwEnable) != kRegOk)
          return Fail(ERROR_GEN_FAILURE);
        return Done(r);
      }
      case IOCTL_ZVU_SENSOR_GET: {
        DWORD dwType, dwState = 0;
        if (!Records<DWORD, DWORD>(r, &dwType)) return Fail(ERROR_INVALID_PARAMETER);
        // A sensor never switched reads as off.
        WCHAR digits[10];
        m_handset.registry.GetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_SENSORS, SensorName(dwType, digits), dwState);
        return Answer(r, dwState);
      }
      case IOCTL_ZVU_READ_REGISTRY: {
        REG_REQUEST request;
        if (!Records<REG_REQUEST, REG_REQUEST>(r, &request)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwValue = 0;
        // The utility driver reads numbers only.
        request.dwError = request.dwType != REQ_TYPE_DWORD
                              ? kRegTypeMismatch
                              : m_handset.registry.GetDword(request.hKey, FieldText(request.szSubKey),
                                                            FieldText(request.szValueName), dwValue);
        request.dwData = request.dwError == kRegOk ? dwValue : 0;
        return Answer(r, request);
      }
      case IOCTL_ZVU_GETEVENTDATA: {
        NAME_BLOCK block;
        if (!Records<NAME_BLOCK, DWORD>(r, &block)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwData = 0;
        if (!m_handset.EventData(FieldText(block.szName), dwData)) return Fail(ERROR_NOT_FOUND);
        return Answer(r, dwData);
      }
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }
};

// "KBD1:": key-notification registrations.
class KeypadDriver final : public SimDriver {
 public:
  using SimDriver::SimDriver;

 protected:
  BOOL Dispatch(DWORD dwCode, const Request& r) override {
    switch (dwCode) {
      case IOCTL_KEYPAD_NOTIFY_ENABLE: {
        KEY_NOTIFY_INFO info;
        if (!Records<KEY_NOTIFY_INFO, NoRecord>(r, &info)) return Fail(ERROR_INVALID_PARAMETER);
        if (info.dwEnable == 0) return Fail(ERROR_NOT_SUPPORTED);  // no request withdraws a registration
        if (!m_handset.Register(info.dwNotifyId, Field32ToHandle(info.hGetFromKeyEvent)))
          return Fail(ERROR_INVALID_HANDLE);
        return Done(r);
      }
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }
};

// "\ZVR0:": registry reads and writes, the query value and version texts.
// Every record travels through the output buffer alone. A string request
// reads a string or an expandable string (its text as stored, %...% not
// expanded), a dword request a dword; a value of any other type is
// kRegTypeMismatch, the record's value fields and the value left as they
// were (Registry::GetString, GetDword).
class RegistryDriver final : public SimDriver {
 public:
  using SimDriver::SimDriver;

 protected:
  BOOL Dispatch(DWORD dwCode, const Request& r) override {
    switch (dwCode) {
      case IOCTL_ZVR_GET_VALUE:
      case IOCTL_ZVR_SET_VALUE: {
        REG_REQUEST request;
        if (!Records<NoRecord, REG_REQUEST>(r, nullptr, &request)) return Fail(ERROR_INVALID_PARAMETER);
        Registry& registry = m_handset.registry;
        WStringView subKey = FieldText(request.szSubKey), name = FieldText(request.szValueName);
        if (request.dwType != REQ_TYPE_DWORD && request.dwType != REQ_TYPE_STRING) {
          request.dwError = ERROR_INVALID_PARAMETER;
        } else if (dwCode == IOCTL_ZVR_SET_VALUE) {
          request.dwError = request.dwType == REQ_TYPE_DWORD
                                ? registry.SetDword(request.hKey, subKey, name, request.dwData)
                                : registry.SetString(request.hKey, subKey, name, FieldText(request.szData));
        } else if (request.dwType == REQ_TYPE_DWORD) {
          DWORD dwValue = 0;
          request.dwError = registry.GetDword(request.hKey, subKey, name, dwValue);
          if (request.dwError == kRegOk) request.dwData = dwValue;
        } else {
          WString text;
          request.dwError = registry.GetString(request.hKey, subKey, name, text);
          if (request.dwError == kRegOk) SetFieldText(request.szData, text);
        }
        return Answer(r, request);
      }
      case IOCTL_ZVR_QUERY_DWORD: {
        if (!Records<NoRecord, DWORD>(r, nullptr)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwValue = 0;
        if (m_handset.registry.GetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_ZVR, u"QueryValue", dwValue) != kRegOk)
          return Fail(ERROR_NOT_READY);
        return Answer(r, dwValue);
      }
      case IOCTL_ZVR_GETALL_DRIVER_VERSION: return AnswerVersion(m_handset, r);
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }

 public:
  static BOOL AnswerVersion(Handset& handset, const Request& r) {
    VER_INFO info;
    if (!Records<NoRecord, VER_INFO>(r, nullptr, &info)) return Fail(ERROR_INVALID_PARAMETER);
    WString text;
    if (!handset.VersionText(FieldText(info.szSearchKey), text)) return Fail(ERROR_NOT_FOUND);
    SetFieldText(info.szData, text);
    return Answer(r, info);
  }
};

// "\ZVV0:": version texts, installed applications and launches.
class VersionDriver final : public SimDriver {
 public:
  using SimDriver::SimDriver;

 protected:
  BOOL Dispatch(DWORD dwCode, const Request& r) override {
    switch (dwCode) {
      case IOCTL_ZVV_GETVERSIONINFO: return RegistryDriver::AnswerVersion(m_handset, r);
      case IOCTL_ZVV_ISAPEXIST: {
        APP_BLOCK block;
        if (!Records<APP_BLOCK, DWORD>(r, &block)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwExist = Installed(FieldText(block.szApp)) ? 1 : 0;
        return Answer(r, dwExist);
      }
      case IOCTL_ZVV_LAUNCHAP: {
        APP_BLOCK block;
        if (!Records<NoRecord, APP_BLOCK>(r, nullptr, &block)) return Fail(ERROR_INVALID_PARAMETER);
        WStringView app = FieldText(block.szApp);
        if (!Installed(app)) return Fail(ERROR_FILE_NOT_FOUND);
        DWORD dwCount = 0;
        m_handset.registry.GetDword(ZV_HKEY_CURRENT_USER, HS_KEY_LAUNCHES, app, dwCount);
        m_handset.registry.SetDword(ZV_HKEY_CURRENT_USER, HS_KEY_LAUNCHES, app, dwCount + 1);
        return Done(r);
      }
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }

 private:
  bool Installed(WStringView app) const {
    // An empty name is refused before the lookup, because in the registry it stands for a key's
    // default value, not an application.
    return !app.empty() && m_handset.registry.HasValue(ZV_HKEY_LOCAL_MACHINE, HS_KEY_APPLICATIONS, app);
  }
};

}  // namespace

// m_opens holds the number of shared opens, or kHeldExclusively. An open that shares neither
// reading nor writing is exclusive and needs a count of 0; a shared one is refused only while an
// exclusive one is held. With two shared opens the count is 2, and an exclusive open fails until
// both are closed. The result tells Close which kind to undo; 0 means refusal.
ULONG_PTR SimDriver::Open(DWORD, DWORD dwShareMode, DWORD, DWORD) {
  bool exclusive = (dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
  uint32_t held = m_opens.load(std::memory_order_relaxed);
  for (;;) {
    if (held == kHeldExclusively || (exclusive && held != 0)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    // A failed exchange reloads `held`, so the next pass checks the sharing rule against the
    // current count. The weak form may also fail for no reason, which the loop absorbs. Acquire
    // here pairs with the release in Close.
    if (m_opens.compare_exchange_weak(held, exclusive ? kHeldExclusively : held + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return exclusive ? kExclusiveContext : kSharedContext;
  }
}

BOOL SimDriver::IOControl(ULONG_PTR, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                          DWORD* pdwActualOut) {
  return Dispatch(dwCode, Request{pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut});
}

// Call this once for each successful Open, with the context it returned. The wrong context would
// either wipe out the count of other opens or subtract from the exclusive mark.
void SimDriver::Close(ULONG_PTR hOpenContext) {
  if (hOpenContext == kExclusiveContext) m_opens.store(0, std::memory_order_release);
  else m_opens.fetch_sub(1, std::memory_order_release);
}

Handset::~Handset() { Shutdown(); }

unsigned Handset::Shutdown() {
  std::vector<Registration> registrations;
  {
    std::lock_guard lock(m_mutex);
    registrations.swap(m_registrations);
  }
  // The keypad goes away with its registrations: a caller still waiting on
  // a key event it registered is told so by a failed wait.
  for (const Registration& r : registrations) {
    ceplat::EndEventWaits(r.hEvent);
    CloseHandle(r.hEvent);
  }
  return static_cast<unsigned>(registrations.size());
}

void Handset::EndWaits() {
  std::lock_guard lock(m_mutex);
  for (const Registration& r : m_registrations) ceplat::EndEventWaits(r.hEvent);
}

bool Handset::Register(DWORD dwNotifyId, HANDLE hCallerEvent) {
  HANDLE hOwn = ceplat::DuplicateEventHandle(hCallerEvent);
  if (hOwn == nullptr) return false;
  WString name;
  ceplat::GetEventName(hOwn, name);
  HANDLE hReplaced = nullptr;
  {
    std::lock_guard lock(m_mutex);
    m_eventData.try_emplace(name);
    ++m_registrationsMade;
    for (Registration& r : m_registrations) {
      if (r.dwNotifyId == dwNotifyId) {
        hReplaced = r.hEvent;
        r.hEvent = hOwn;
        r.name = name;
        break;
      }
    }
    if (hReplaced == nullptr) m_registrations.push_back({dwNotifyId, hOwn, name});
    // A loaded snapshot's slide that nobody had registered for yet.
    if (m_keptNotice) {
      m_eventData[name] = *m_keptNotice;
      EventModify(hOwn, EVENT_SET);
      m_keptNotice.reset();
    }
  }
  if (hReplaced != nullptr) CloseHandle(hReplaced);
  return true;
}

unsigned Handset::RegistrationsMade() const {
  std::lock_guard lock(m_mutex);
  return m_registrationsMade;
}

// Returns a copy made under the lock, with ids and names but no handles, so it stays valid while
// registrations change.
std::vector<std::pair<DWORD, WString>> Handset::Registrations() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::pair<DWORD, WString>> out;
  for (const Registration& r : m_registrations) out.emplace_back(r.dwNotifyId, r.name);
  return out;
}

void Handset::SlideKeyboard(bool out) {
  // The registry is written before any event is set, so a listener that wakes and reads IsSlideOut
  // finds the new state.
  registry.SetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_KEYPAD, u"IsSlideOut", out ? 1 : 0);
  // Bit 0 tells the slide; bit 1 marks the notice as one of the keyboard.
  DWORD dwData = (out ? ZVU_EVENTDATA_SLIDE_OUT : 0) | 0x2;
  std::lock_guard lock(m_mutex);
  for (const Registration& r : m_registrations) {
    // The data is stored before the event is set, so a woken listener has something to fetch.
    // Registrations whose events share a name share one entry. Sliding in stores 2, since only the
    // keyboard bit is left.
    m_eventData[r.name] = dwData;
    EventModify(r.hEvent, EVENT_SET);
  }
}

std::optional<bool> Handset::PendingSlide() {
  std::lock_guard lock(m_mutex);
  if (m_keptNotice) return (*m_keptNotice & ZVU_EVENTDATA_SLIDE_OUT) != 0;
  std::optional<bool> pending;
  for (const Registration& r : m_registrations) {
    // An auto-reset event tells whether it is signalled only by a wait that
    // takes the signal, so the signal is given back at once; a waiter
    // meanwhile wakes at the give-back, as it would have.
    if (WaitForSingleObject(r.hEvent, 0) != WAIT_OBJECT_0) continue;
    EventModify(r.hEvent, EVENT_SET);
    auto data = m_eventData.find(r.name);
    bool out = data != m_eventData.end() && data->second && (*data->second & ZVU_EVENTDATA_SLIDE_OUT) != 0;
    if (!pending || out) pending = out;
  }
  return pending;
}

void Handset::LoadSlide(std::optional<bool> pending) {
  DWORD dwData = pending ? ((*pending ? ZVU_EVENTDATA_SLIDE_OUT : 0) | 0x2) : 0;
  std::lock_guard lock(m_mutex);
  m_keptNotice.reset();
  if (pending && m_registrations.empty()) m_keptNotice = dwData;
  for (const Registration& r : m_registrations) {
    if (pending) {
      m_eventData[r.name] = dwData;
      EventModify(r.hEvent, EVENT_SET);
    } else {
      EventModify(r.hEvent, EVENT_RESET);
    }
  }
}

bool Handset::EventData(WStringView name, DWORD& data) const {
  std::lock_guard lock(m_mutex);
  auto it = m_eventData.find(name);
  if (it == m_eventData.end() || !it->second) return false;
  data = *it->second;
  return true;
}

bool Handset::VersionText(WStringView searchKey, WString& text) const {
  // The empty test comes first, so an empty search key is simply not found and never reaches the
  // registry.
  return !searchKey.empty() && registry.GetString(ZV_HKEY_LOCAL_MACHINE, HS_KEY_VERSIONS, searchKey, text) == kRegOk;
}

// The driver classes are local to this source, so callers build them through these four functions
// and see only the StreamDriver interface.
std::shared_ptr<ceplat::StreamDriver> MakeUtilityDriver(std::shared_ptr<Handset> h) {
  return std::make_shared<UtilityDriver>(std::move(h));
}
std::shared_ptr<ceplat::StreamDriver> MakeKeypadDriver(std::shared_ptr<Handset> h) {
  return std::make_shared<KeypadDriver>(std::move(h));
}
std::shared_ptr<ceplat::StreamDriver> MakeRegistryDriver(std::shared_ptr<Handset> h) {
  return std::make_shared<RegistryDriver>(std::move(h));
}
std::shared_ptr<ceplat::StreamDriver> MakeVersionDriver(std::shared_ptr<Handset> h) {
  return std::make_shared<VersionDriver>(std::move(h));
}

// An empty optional removes the fault. The change applies to requests that begin afterwards; one
// already under way goes on with its own copy.
void FaultableDriver::SetFault(const std::optional<DriverFault>& fault) {
  std::lock_guard lock(m_mutex);
  m_fault = fault;
}

// Returns a copy so that IOControl can sleep through a delay without holding the mutex, which
// would block SetFault.
std::optional<DriverFault> FaultableDriver::Fault() const {
  std::lock_guard lock(m_mutex);
  return m_fault;
}

// Opening and closing pass straight through; a fault affects IOControl alone.
ULONG_PTR FaultableDriver::Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) {
  return m_inner->Open(dwAccess, dwShareMode, dwCreationDisposition, dwFlags);
}

BOOL FaultableDriver::IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut,
                                DWORD dwLenOut, DWORD* pdwActualOut) {
  std::optional<DriverFault> fault = Fault();
  // A fault code of 0 matches every request. With dwCode 0, dwDelayMs 200 and dwError 0, each
  // request waits 200 ms and is then answered by the inner driver. With dwError set, the call
  // fails after the wait and the inner driver never sees it.
  if (fault && (fault->dwCode == 0 || fault->dwCode == dwCode)) {
    // A slow driver keeps its caller's thread, as the real one would.
    if (fault->dwDelayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->dwDelayMs));
    if (fault->dwError != 0) {
      SetLastError(fault->dwError);
      return FALSE;
    }
  }
  return m_inner->IOControl(hOpenContext, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

void FaultableDriver::Close(ULONG_PTR hOpenContext) { m_inner->Close(hOpenContext); }

}  // namespace handset
