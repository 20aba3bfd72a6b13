// Snapshots of the running handset; see snapshot.h.
#include "snapshot.h"

#include <cstdio>

#include "c_api.h"
#include "handset.h"
#include "handset_barrier.h"
#include "zvdriver.h"

namespace handset {

namespace {

constexpr const char* kRegistryEnd = "end registry";

// A whole number of 32 bits, decimal or 0x hexadecimal.
bool Number(std::string_view text, uint32_t& value) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 10) return false;
  uint64_t n = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : 99;
    if (digit >= base) return false;
    n = n * base + digit;
    if (n > 0xFFFFFFFFull) return false;
  }
  value = static_cast<uint32_t>(n);
  return true;
}

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool KnownDevice(std::string_view name) {
  for (const std::string& d : DeviceNames())
    if (d == name) return true;
  return false;
}

bool SlideOut(const Registry& registry) {
  DWORD slide = 0;
  registry.GetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_KEYPAD, u"IsSlideOut", slide);
  return slide != 0;
}

bool SlideOutOf(const Handset& h) { return SlideOut(h.registry); }

// The devices as a load found them, put back when it fails part-way. Putting
// a device back allocates as taking it away did: should memory still be out,
// what is left stays, and the caller hears of the load's failure.
void PutBack(const std::vector<DevicePresence>& present, const std::vector<DeviceFault>& faults) noexcept {
  QuietChanges quiet;
  try {
    for (const DevicePresence& d : present) {
      std::optional<DriverFault> fault;
      for (const DeviceFault& f : faults)
        if (f.name == d.name) fault = f.fault;
      SetDeviceFault(d.name, fault);
      SetDevicePresent(d.name, d.present);
    }
  } catch (...) {
  }
}

}  // namespace

bool TakeSnapshot(std::string& text) {
  auto hold = HoldHandset();
  std::shared_ptr<Handset> h = RunningHandset();
  if (!h) return false;
  text = std::string(kSnapshotHeader) + " " + std::to_string(kSnapshotVersion) + "\n";
  text += std::string("keyboard ") + (SlideOutOf(*h) ? "out" : "in") + "\n";
  if (std::optional<bool> pending = h->PendingSlide())
    text += std::string("pending-slide ") + (*pending ? "out" : "in") + "\n";
  for (const DevicePresence& d : Devices())
    if (!d.present) text += "absent " + d.name + "\n";
  for (const DeviceFault& f : DeviceFaults()) {
    char line[160];
    std::snprintf(line, sizeof(line), " code 0x%08X error %u delay %u\n", static_cast<unsigned>(f.fault.dwCode),
                  static_cast<unsigned>(f.fault.dwError), static_cast<unsigned>(f.fault.dwDelayMs));
    text += "fault " + f.name + line;
  }
  std::string registry = h->registry.ToUtf8Text();
  bool terminated = registry.empty() || registry.back() == '\n';
  text += terminated ? "registry\n" : "registry unterminated\n";
  text += registry;
  if (!terminated) text += "\n";
  text += std::string(kRegistryEnd) + "\n";
  return true;
}

bool ParseSnapshot(std::string_view text, const std::string& source, size_t firstLine, Snapshot& out,
                   std::string& error) {
  out = Snapshot();
  size_t lineNo = firstLine - 1, at = 0;
  auto fail = [&](const std::string& problem) {
    error = source + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  bool sawHeader = false;
  // The registry section, once its line is read: where its text begins.
  std::optional<size_t> registryAt;
  size_t registryLine = 0;
  bool unterminated = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, (end == std::string_view::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNo;
    size_t lineAt = at;
    at = next;
    if (registryAt) {
      if (line != kRegistryEnd) continue;
      std::string_view reg = text.substr(*registryAt, lineAt - *registryAt);
      if (unterminated && !reg.empty() && reg.back() == '\n') reg.remove_suffix(1);
      if (unterminated && !reg.empty() && reg.back() == '\r') reg.remove_suffix(1);
      std::string problem;
      // The registry's reader names its own lines: they are this text's
      // from the section's first.
      const std::string marker = "\x01snapshot-registry";
      if (!Registry::ParseUtf8(reg, marker, out.registry, problem)) {
        if (problem.rfind(marker + ":", 0) == 0) {
          std::string rest = problem.substr(marker.size() + 1);
          size_t colon = rest.find(':');
          size_t n = 0;
          for (size_t i = 0; i < colon && i < rest.size(); ++i) n = n * 10 + static_cast<size_t>(rest[i] - '0');
          error = source + ":" + std::to_string(registryLine + n) + rest.substr(colon);
        } else {
          error = source + ":" + std::to_string(registryLine) + ": " +
                  (problem.rfind(marker, 0) == 0 ? problem.substr(marker.size() + 2) : problem);
        }
        return false;
      }
      // Only blank lines may follow.
      while (at < text.size()) {
        size_t e = text.find('\n', at);
        std::string_view rest = text.substr(at, (e == std::string_view::npos ? text.size() : e) - at);
        ++lineNo;
        at = e == std::string_view::npos ? text.size() : e + 1;
        if (!Words(rest).empty()) return fail("nothing may follow the registry's end");
      }
      return true;
    }
    std::vector<std::string_view> words = Words(line);
    if (!sawHeader) {
      if (words.size() != 2 || words[0] != kSnapshotHeader)
        return fail(std::string("not a snapshot: its first line is '") + kSnapshotHeader + " " +
                    std::to_string(kSnapshotVersion) + "'");
      uint32_t version = 0;
      if (!Number(words[1], version) || version != static_cast<uint32_t>(kSnapshotVersion))
        return fail("a snapshot of version " + std::string(words[1]) + ", which this handset does not read (it reads " +
                    std::to_string(kSnapshotVersion) + ")");
      sawHeader = true;
      continue;
    }
    if (words.empty() || words[0].front() == '#') continue;
    std::string_view what = words[0];
    if (what == "keyboard" || what == "pending-slide") {
      std::optional<bool>& field = what == "keyboard" ? out.keyboardOut : out.pendingSlide;
      if (words.size() != 2 || (words[1] != "out" && words[1] != "in"))
        return fail(std::string(what) + " takes out or in");
      if (field) return fail(std::string(what) + " is given twice");
      field = words[1] == "out";
    } else if (what == "absent") {
      if (words.size() != 2) return fail("absent takes a device's name");
      if (!KnownDevice(words[1]))
        return fail("no device '" + std::string(words[1]) + "' (the handset has " + DeviceList() + ")");
      for (const std::string& d : out.absent)
        if (d == words[1]) return fail(d + " is absent twice");
      out.absent.emplace_back(words[1]);
    } else if (what == "fault") {
      if (words.size() != 8 || words[2] != "code" || words[4] != "error" || words[6] != "delay")
        return fail("fault takes DEVICE code C error E delay MS");
      if (!KnownDevice(words[1]))
        return fail("no device '" + std::string(words[1]) + "' (the handset has " + DeviceList() + ")");
      DeviceFault f{std::string(words[1]), {}};
      uint32_t code = 0, err = 0, delay = 0;
      if (!Number(words[3], code) || !Number(words[5], err) || !Number(words[7], delay))
        return fail("a fault's code, error and delay are whole numbers of 32 bits (decimal or 0x hex)");
      f.fault = {code, err, delay};
      if (std::string problem = FaultProblem(f.fault); !problem.empty()) return fail(problem);
      for (const DeviceFault& g : out.faults)
        if (g.name == f.name) return fail(f.name + " has two faults");
      out.faults.push_back(f);
    } else if (what == "registry") {
      if (words.size() > 2 || (words.size() == 2 && words[1] != "unterminated"))
        return fail("registry takes nothing, or 'unterminated'");
      unterminated = words.size() == 2;
      registryAt = at;
      registryLine = lineNo;
    } else {
      return fail("unknown line '" + std::string(what) +
                  "' (keyboard, pending-slide, absent, fault, registry, or a comment beginning with #)");
    }
  }
  if (!sawHeader) return fail("an empty snapshot");
  if (registryAt) return fail("the registry has no 'end registry' line");
  return fail("a snapshot has a registry section ('registry' ... 'end registry')");
}

uint32_t LoadSnapshot(const Snapshot& snapshot, const std::string& text) {
  auto hold = HoldHandset();
  std::shared_ptr<Handset> h = RunningHandset();
  if (!h) return NotRunning();
  // One step on a failure too: what allocates comes first, the devices'
  // changes are put back should the registry then not be taken, and what
  // follows the registry cannot fail.
  const OutsideChange change{.kind = OutsideChange::Kind::Snapshot, .text = text};
  // A keyboard line that differs from the registry's IsSlideOut sets it.
  std::optional<Registry> adjusted;
  if (snapshot.keyboardOut && SlideOut(snapshot.registry) != *snapshot.keyboardOut) {
    adjusted.emplace(snapshot.registry);
    adjusted->SetDword(ZV_HKEY_LOCAL_MACHINE, HS_KEY_KEYPAD, u"IsSlideOut", *snapshot.keyboardOut ? 1 : 0);
  }
  const std::vector<DevicePresence> wasPresent = Devices();
  const std::vector<DeviceFault> wasFaulty = DeviceFaults();
  try {
    // The load is one change; its parts are not changes of their own.
    QuietChanges quiet;
    for (const std::string& name : DeviceNames()) {
      bool absent = false;
      for (const std::string& d : snapshot.absent) absent = absent || d == name;
      std::optional<DriverFault> fault;
      for (const DeviceFault& f : snapshot.faults)
        if (f.name == name) fault = f.fault;
      uint32_t rc = SetDevicePresent(name, !absent);
      if (rc == HANDSET_OK) rc = SetDeviceFault(name, fault);
      if (rc != HANDSET_OK) {
        std::string why = handset_last_error_text();
        PutBack(wasPresent, wasFaulty);
        return Fail(rc, why);
      }
    }
    ReplaceRegistry(adjusted ? *adjusted : snapshot.registry);
  } catch (...) {
    PutBack(wasPresent, wasFaulty);
    throw;
  }
  // Once the load is made, since the observer cannot fail (ChangeObserver).
  Observe(change);
  // Last, so that the waits it wakes find the snapshot's handset.
  h->LoadSlide(snapshot.pendingSlide);
  SetStartError(nullptr, 0, "");
  return HANDSET_OK;
}

namespace {

// The C entry points' first step: a snapshot's text read, or the problem
// with it in `error` (the text named `source`, "snapshot" when null).
uint32_t ParseSnapshotText(const char* text, const char* source, uint32_t first_line, Snapshot& snapshot, char* error,
                           size_t error_size) {
  if (text == nullptr) {
    SetStartError(error, error_size, "no snapshot text given");
    return HANDSET_ERR_INVALID_PARAMETER;
  }
  std::string problem;
  if (!ParseSnapshot(text, source ? source : "snapshot", first_line, snapshot, problem)) {
    SetStartError(error, error_size, problem);
    return HANDSET_ERR_INVALID_PARAMETER;
  }
  return HANDSET_OK;
}

}  // namespace

}  // namespace handset

extern "C" const char* handset_snapshot_text(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    if (!handset::TakeSnapshot(text)) {
      handset::NotRunning();
      return nullptr;
    }
    return text.c_str();
  });
}

extern "C" uint32_t handset_check_snapshot(const char* text, const char* source, uint32_t first_line, char* error,
                                           size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    handset::Snapshot snapshot;
    uint32_t rc =
        handset::ParseSnapshotText(text, source, first_line == 0 ? 1 : first_line, snapshot, error, error_size);
    if (rc != HANDSET_OK) return rc;
    handset::SetStartError(error, error_size, "");
    return HANDSET_OK;
  });
}

extern "C" uint32_t handset_load_snapshot(const char* text, const char* source, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    handset::Snapshot snapshot;
    uint32_t rc = handset::ParseSnapshotText(text, source, 1, snapshot, error, error_size);
    if (rc != HANDSET_OK) return rc;
    rc = handset::LoadSnapshot(snapshot, text);
    handset::SetStartError(error, error_size, rc == HANDSET_OK ? "" : handset_last_error_text());
    return rc;
  });
}
