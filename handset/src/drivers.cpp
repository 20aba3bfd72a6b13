// The simulated utility, keypad, registry and version drivers.
#include "drivers.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "zvdriver.h"

namespace handset {

namespace {

// A text field of a wire record: up to its first NUL, never past the field.
// A view of the caller's copy of the record, so a request copies no text.
WStringView FieldText(const WCHAR (&field)[ZV_TEXT_CCH]) {
  size_t n = 0;
  while (n < ZV_TEXT_CCH && field[n] != 0) ++n;
  return WStringView(field, n);
}

// Writes at most 259 units and a terminator, zeros after it.
void SetFieldText(WCHAR (&field)[ZV_TEXT_CCH], WStringView text) {
  memset(field, 0, sizeof(field));
  size_t n = text.size() < ZV_TEXT_CCH - 1 ? text.size() : ZV_TEXT_CCH - 1;
  memcpy(field, text.data(), n * sizeof(WCHAR));
}

BOOL Fail(DWORD dwError) {
  SetLastError(dwError);
  return FALSE;
}

void SetActual(DWORD* pdwActualOut, DWORD dw) {
  if (pdwActualOut != nullptr) *pdwActualOut = dw;
}

// A sensor's value name: its type in decimal, written into `digits`.
WStringView SensorName(DWORD dwSensorType, WCHAR (&digits)[10]) {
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
  BOOL Dispatch(DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                DWORD* pdwActualOut) override {
    switch (dwCode) {
      case IOCTL_ZVU_SENSOR_SET: {
        if (pBufIn == nullptr || dwLenIn < sizeof(SENSOR_CONTROL)) return Fail(ERROR_INVALID_PARAMETER);
        SENSOR_CONTROL control;
        memcpy(&control, pBufIn, sizeof(control));
        WCHAR digits[10];
        if (m_handset.registry.SetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_SENSORS, SensorName(control.dwSensorType, digits),
                                        control.dwEnable) != kRegOk)
          return Fail(ERROR_GEN_FAILURE);
        SetActual(pdwActualOut, 0);
        return TRUE;
      }
      case IOCTL_ZVU_SENSOR_GET: {
        if (pBufIn == nullptr || dwLenIn < sizeof(DWORD) || pBufOut == nullptr || dwLenOut < sizeof(DWORD))
          return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwType, dwState = 0;
        memcpy(&dwType, pBufIn, sizeof(dwType));
        // A sensor never switched reads as off.
        WCHAR digits[10];
        m_handset.registry.GetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_SENSORS, SensorName(dwType, digits), dwState);
        memcpy(pBufOut, &dwState, sizeof(dwState));
        SetActual(pdwActualOut, sizeof(dwState));
        return TRUE;
      }
      case IOCTL_ZVU_READ_REGISTRY: {
        if (pBufIn == nullptr || dwLenIn < sizeof(REG_REQUEST) || pBufOut == nullptr || dwLenOut < sizeof(REG_REQUEST))
          return Fail(ERROR_INVALID_PARAMETER);
        REG_REQUEST request;
        memcpy(&request, pBufIn, sizeof(request));
        DWORD dwValue = 0;
        // The utility driver reads numbers only.
        request.dwError = request.dwType != REQ_TYPE_DWORD
                              ? kRegTypeMismatch
                              : m_handset.registry.GetDword(request.hKey, FieldText(request.szSubKey),
                                                            FieldText(request.szValueName), dwValue);
        request.dwData = request.dwError == kRegOk ? dwValue : 0;
        memcpy(pBufOut, &request, sizeof(request));
        SetActual(pdwActualOut, sizeof(request));
        return TRUE;
      }
      case IOCTL_ZVU_GETEVENTDATA: {
        if (pBufIn == nullptr || dwLenIn < sizeof(NAME_BLOCK) || pBufOut == nullptr || dwLenOut < sizeof(DWORD))
          return Fail(ERROR_INVALID_PARAMETER);
        NAME_BLOCK block;
        memcpy(&block, pBufIn, sizeof(block));
        DWORD dwData = 0;
        if (!m_handset.EventData(FieldText(block.szName), dwData)) return Fail(ERROR_NOT_FOUND);
        memcpy(pBufOut, &dwData, sizeof(dwData));
        SetActual(pdwActualOut, sizeof(dwData));
        return TRUE;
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
  BOOL Dispatch(DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE*, DWORD, DWORD* pdwActualOut) override {
    switch (dwCode) {
      case IOCTL_KEYPAD_NOTIFY_ENABLE: {
        if (pBufIn == nullptr || dwLenIn < sizeof(KEY_NOTIFY_INFO)) return Fail(ERROR_INVALID_PARAMETER);
        KEY_NOTIFY_INFO info;
        memcpy(&info, pBufIn, sizeof(info));
        if (info.dwEnable == 0) return Fail(ERROR_NOT_SUPPORTED);  // no request withdraws a registration
        if (!m_handset.Register(info.dwNotifyId, Field32ToHandle(info.hGetFromKeyEvent)))
          return Fail(ERROR_INVALID_HANDLE);
        SetActual(pdwActualOut, 0);
        return TRUE;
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
  BOOL Dispatch(DWORD dwCode, const BYTE*, DWORD, BYTE* pBufOut, DWORD dwLenOut, DWORD* pdwActualOut) override {
    switch (dwCode) {
      case IOCTL_ZVR_GET_VALUE:
      case IOCTL_ZVR_SET_VALUE: {
        if (pBufOut == nullptr || dwLenOut < sizeof(REG_REQUEST)) return Fail(ERROR_INVALID_PARAMETER);
        REG_REQUEST request;
        memcpy(&request, pBufOut, sizeof(request));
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
        memcpy(pBufOut, &request, sizeof(request));
        SetActual(pdwActualOut, sizeof(request));
        return TRUE;
      }
      case IOCTL_ZVR_QUERY_DWORD: {
        if (pBufOut == nullptr || dwLenOut < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
        DWORD dwValue = 0;
        if (m_handset.registry.GetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_ZVR, u"QueryValue", dwValue) != kRegOk)
          return Fail(ERROR_NOT_READY);
        memcpy(pBufOut, &dwValue, sizeof(dwValue));
        SetActual(pdwActualOut, sizeof(dwValue));
        return TRUE;
      }
      case IOCTL_ZVR_GETALL_DRIVER_VERSION: return AnswerVersion(m_handset, pBufOut, dwLenOut, pdwActualOut);
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }

 public:
  static BOOL AnswerVersion(Handset& handset, BYTE* pBufOut, DWORD dwLenOut, DWORD* pdwActualOut) {
    if (pBufOut == nullptr || dwLenOut < sizeof(VER_INFO)) return Fail(ERROR_INVALID_PARAMETER);
    VER_INFO info;
    memcpy(&info, pBufOut, sizeof(info));
    WString text;
    if (!handset.VersionText(FieldText(info.szSearchKey), text)) return Fail(ERROR_NOT_FOUND);
    SetFieldText(info.szData, text);
    memcpy(pBufOut, &info, sizeof(info));
    SetActual(pdwActualOut, sizeof(info));
    return TRUE;
  }
};

// "\ZVV0:": version texts, installed applications and launches.
class VersionDriver final : public SimDriver {
 public:
  using SimDriver::SimDriver;

 protected:
  BOOL Dispatch(DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                DWORD* pdwActualOut) override {
    switch (dwCode) {
      case IOCTL_ZVV_GETVERSIONINFO: return RegistryDriver::AnswerVersion(m_handset, pBufOut, dwLenOut, pdwActualOut);
      case IOCTL_ZVV_ISAPEXIST: {
        if (pBufIn == nullptr || dwLenIn < sizeof(APP_BLOCK) || pBufOut == nullptr || dwLenOut < sizeof(DWORD))
          return Fail(ERROR_INVALID_PARAMETER);
        APP_BLOCK block;
        memcpy(&block, pBufIn, sizeof(block));
        DWORD dwExist = Installed(FieldText(block.szApp)) ? 1 : 0;
        memcpy(pBufOut, &dwExist, sizeof(dwExist));
        SetActual(pdwActualOut, sizeof(dwExist));
        return TRUE;
      }
      case IOCTL_ZVV_LAUNCHAP: {
        if (pBufOut == nullptr || dwLenOut < sizeof(APP_BLOCK)) return Fail(ERROR_INVALID_PARAMETER);
        APP_BLOCK block;
        memcpy(&block, pBufOut, sizeof(block));
        WStringView app = FieldText(block.szApp);
        if (!Installed(app)) return Fail(ERROR_FILE_NOT_FOUND);
        DWORD dwCount = 0;
        m_handset.registry.GetDword(ZV_HKEY_CURRENT_USER, HS_KEY_LAUNCHES, app, dwCount);
        m_handset.registry.SetDword(ZV_HKEY_CURRENT_USER, HS_KEY_LAUNCHES, app, dwCount + 1);
        SetActual(pdwActualOut, 0);
        return TRUE;
      }
      default: return Fail(ERROR_NOT_SUPPORTED);
    }
  }

 private:
  bool Installed(WStringView app) const {
    return !app.empty() && m_handset.registry.HasValue(ZV_HKEY_LOCAL_MACHINE, HS_KEY_APPLICATIONS, app);
  }
};

}  // namespace

ULONG_PTR SimDriver::Open(DWORD, DWORD dwShareMode, DWORD, DWORD) {
  bool exclusive = (dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE)) == 0;
  uint32_t held = m_opens.load(std::memory_order_relaxed);
  for (;;) {
    if (held == kHeldExclusively || (exclusive && held != 0)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    if (m_opens.compare_exchange_weak(held, exclusive ? kHeldExclusively : held + 1, std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return exclusive ? kExclusiveContext : kSharedContext;
  }
}

BOOL SimDriver::IOControl(ULONG_PTR, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut, DWORD dwLenOut,
                          DWORD* pdwActualOut) {
  return Dispatch(dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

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

std::vector<std::pair<DWORD, WString>> Handset::Registrations() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::pair<DWORD, WString>> out;
  for (const Registration& r : m_registrations) out.emplace_back(r.dwNotifyId, r.name);
  return out;
}

void Handset::SlideKeyboard(bool out) {
  registry.SetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_KEYPAD, u"IsSlideOut", out ? 1 : 0);
  // Bit 0 tells the slide; bit 1 marks the notice as one of the keyboard.
  DWORD dwData = (out ? ZVU_EVENTDATA_SLIDE_OUT : 0) | 0x2;
  std::lock_guard lock(m_mutex);
  for (const Registration& r : m_registrations) {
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
    bool out = data != m_eventData.end() && (data->second & ZVU_EVENTDATA_SLIDE_OUT) != 0;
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
  if (it == m_eventData.end()) return false;
  data = it->second;
  return true;
}

bool Handset::VersionText(WStringView searchKey, WString& text) const {
  return !searchKey.empty() && registry.GetString(ZV_HKEY_LOCAL_MACHINE, HS_KEY_VERSIONS, searchKey, text) == kRegOk;
}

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

void FaultableDriver::SetFault(const std::optional<DriverFault>& fault) {
  std::lock_guard lock(m_mutex);
  m_fault = fault;
}

std::optional<DriverFault> FaultableDriver::Fault() const {
  std::lock_guard lock(m_mutex);
  return m_fault;
}

ULONG_PTR FaultableDriver::Open(DWORD dwAccess, DWORD dwShareMode, DWORD dwCreationDisposition, DWORD dwFlags) {
  return m_inner->Open(dwAccess, dwShareMode, dwCreationDisposition, dwFlags);
}

BOOL FaultableDriver::IOControl(ULONG_PTR hOpenContext, DWORD dwCode, const BYTE* pBufIn, DWORD dwLenIn, BYTE* pBufOut,
                                DWORD dwLenOut, DWORD* pdwActualOut) {
  std::optional<DriverFault> fault = Fault();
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
