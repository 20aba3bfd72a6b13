// The method tables of both interfaces and the call runner; see server_calls.h.
#include "server_calls.h"

#include <utf8.h>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "ceplatform_ext.h"
#include "ceplatform_roots.h"
#include "comhost.h"
#include "hivegate.h"
#include "quillonlink.h"

namespace server_calls {

namespace {

// The out-parameters of one call, preset, in the order of MethodInfo::outs.
class OutSlots {
 public:
  // Both vectors get one element per out-parameter, so index i means the same parameter in D, L, T
  // and Read; the element of the other kind stays unused. Neither vector is resized later, which
  // keeps the pointers handed to the server valid for the whole call.
  explicit OutSlots(const std::vector<OutSpec>& outs) : m_dw(outs.size(), kPresetDword), m_text(outs.size()) {
    for (size_t i = 0; i < outs.size(); ++i)
      if (outs[i].kind == OutKind::Text) m_text[i].assign(HG_TEXT_CCH, kPresetUnit);
  }
  DWORD* D(size_t i) { return &m_dw[i]; }
  // A LONG shares the DWORD slot, so it starts with the same preset bits and Read needs only one
  // comparison for both kinds.
  LONG* L(size_t i) { return reinterpret_cast<LONG*>(&m_dw[i]); }
  WCHAR* T(size_t i) { return m_text[i].data(); }

  OutValue Read(const OutSpec& param, size_t i) const {
    OutValue v;
    v.name = param.name;
    v.kind = param.kind;
    if (param.kind == OutKind::Text) {
      const std::vector<WCHAR>& buf = m_text[i];
      // One changed unit anywhere in the buffer counts as written. A call that stores just a
      // terminating zero is therefore reported as written, with an empty text.
      v.written = std::any_of(buf.begin(), buf.end(), [](WCHAR c) { return c != kPresetUnit; });
      auto end = std::find(buf.begin(), buf.end(), WCHAR(0));
      v.terminated = end != buf.end();
      // Without a terminating zero the text ends where the preset begins.
      if (!v.terminated) end = std::find(buf.begin(), buf.end(), kPresetUnit);
      // Example: a server that stores 'A' and 'B' but no zero gives written = true, terminated =
      // false and the text "AB", cut at the first preset unit. If neither a zero nor a preset unit
      // is left, the whole buffer is the text.
      if (v.written) v.text = ceplat::ToUtf8(ceplat::WStringView(buf.data(), static_cast<size_t>(end - buf.begin())));
    } else {
      v.dw = m_dw[i];
      v.l = static_cast<LONG>(m_dw[i]);
      v.written = m_dw[i] != kPresetDword;
    }
    return v;
  }

 private:
  std::vector<DWORD> m_dw;
  std::vector<std::vector<WCHAR>> m_text;
};

using Args = std::vector<ArgValue>;
using Fn = std::function<HRESULT(IUnknown*, const Args&, OutSlots&)>;

// Keeps a method's description beside the lambda that calls it. The lambda's a[i] and o.D(i),
// o.L(i) or o.T(i) must follow the order of info.args and info.outs, because nothing else ties the
// two together.
struct Entry {
  MethodInfo info;
  Fn fn;
};

// The object's IUnknown is its one interface, as the servers make them.
IQuillonLink* QL(IUnknown* p) { return static_cast<IQuillonLink*>(p); }
// A static_cast checks nothing at run time, so the object passed to Invoke must really be of the
// server named there.
IHivegate* HG(IUnknown* p) { return static_cast<IHivegate*>(p); }
// The pointer belongs to the ArgValue's string, so the arguments must outlive the call.
const WCHAR* W(const ArgValue& a) { return a.text.c_str(); }

// Shared descriptions only; the slot still depends on the position in each method's list. *pResult
// is slot 1 for GetSensor but slot 0 for SetSensor.
const OutSpec kError{"*pError", OutKind::Dword};
const OutSpec kResult{"*pResult", OutKind::Dword};

// The order of the entries is the order Methods shows. Each entry is a name, its arguments, its
// out-parameters and a help line, followed by the call.
std::vector<Entry> QuillonLinkEntries() {
  return {
      {{"GetSensor",
        {{"dwSensorType", ArgKind::Dword}},
        {{"*pEnable", OutKind::Dword}, kResult},
        "reads a sensor's switch state"},
       [](IUnknown* p, const Args& a, OutSlots& o) { return QL(p)->GetSensor(a[0].dw, o.D(0), o.D(1)); }},
      {{"SetSensor", {{"dwSensorType", ArgKind::Dword}, {"dwEnable", ArgKind::Dword}}, {kResult}, "switches a sensor"},
       [](IUnknown* p, const Args& a, OutSlots& o) { return QL(p)->SetSensor(a[0].dw, a[1].dw, o.D(0)); }},
      {{"WaitEvent_QWERTY",
        {},
        {kError, {"*pSlideOut", OutKind::Dword}},
        "waits for a keyboard slide or the stop event (after StartEvent in the same process)"},
       [](IUnknown* p, const Args&, OutSlots& o) { return QL(p)->WaitEvent_QWERTY(o.D(0), o.D(1)); }},
      {{"StartEvent", {}, {kError}, "creates the stop event that ends a wait"},
       [](IUnknown* p, const Args&, OutSlots& o) { return QL(p)->StartEvent(o.D(0)); }},
      {{"EndEvent", {}, {kError}, "signals the stop event"},
       [](IUnknown* p, const Args&, OutSlots& o) { return QL(p)->EndEvent(o.D(0)); }},
      {{"IOCTL_RegRead_DeviceInfo",
        {},
        {kError,
         {"pInfo->dwDeviceType", OutKind::Dword},
         {"pInfo->dwCustomerType", OutKind::Dword},
         {"pInfo->dwHasKeyboard", OutKind::Dword},
         {"pInfo->dwHasDualSpeaker", OutKind::Dword}},
        "reads device type, customer type, keyboard and dual speaker"},
       [](IUnknown* p, const Args&, OutSlots& o) {
         // The server fills a record rather than separate slots, so every field gets the preset
         // here. A field the server leaves alone is then copied out as 0xCDCDCDCD, and Read
         // reports it as not written.
         DEVICE_INFO info = {kPresetDword, kPresetDword, kPresetDword, kPresetDword};
         HRESULT hr = QL(p)->IOCTL_RegRead_DeviceInfo(o.D(0), &info);
         *o.D(1) = info.dwDeviceType;
         *o.D(2) = info.dwCustomerType;
         *o.D(3) = info.dwHasKeyboard;
         *o.D(4) = info.dwHasDualSpeaker;
         // The fields are copied whatever hr is, so a failed call still shows which of them it
         // wrote.
         return hr;
       }},
      {{"IOCTL_RegRead_QWERTYSlide",
        {},
        {kError, {"*pValue", OutKind::Dword}},
        "reads whether the keyboard is slid out"},
       [](IUnknown* p, const Args&, OutSlots& o) { return QL(p)->IOCTL_RegRead_QWERTYSlide(o.D(0), o.D(1)); }},
      {{"DebugOutput", {{"pszText", ArgKind::Text}}, {}, "writes a text to the debug output"},
       [](IUnknown* p, const Args& a, OutSlots&) { return QL(p)->DebugOutput(W(a[0])); }},
  };
}

std::vector<Entry> HivegateEntries() {
  // The three leading arguments shared by the registry methods: a[0] is the root, a[1] the subkey
  // and a[2] the value name.
  const std::vector<ArgSpec> key = {
      {"dwRootIndex", ArgKind::Root}, {"pszSubKey", ArgKind::Text}, {"pszValueName", ArgKind::Text}};
  // Copies the shared list and appends one argument, which the setters then read as a[3].
  auto with = [&](ArgSpec extra) {
    std::vector<ArgSpec> args = key;
    args.push_back(extra);
    return args;
  };
  return {
      {{"RegistryGetDword", key, {{"*pValue", OutKind::Dword}, kResult}, "reads a 32-bit registry value"},
       [](IUnknown* p, const Args& a, OutSlots& o) {
         return HG(p)->RegistryGetDword(a[0].dw, W(a[1]), W(a[2]), o.D(0), o.D(1));
       }},
      {{"RegistrySetDword", with({"dwValue", ArgKind::Dword}), {kResult}, "writes a 32-bit registry value"},
       [](IUnknown* p, const Args& a, OutSlots& o) {
         return HG(p)->RegistrySetDword(a[0].dw, W(a[1]), W(a[2]), a[3].dw, o.D(0));
       }},
      {{"RegistryGetString", key, {{"pszValue", OutKind::Text}, kResult}, "reads a text registry value"},
       [](IUnknown* p, const Args& a, OutSlots& o) {
         // The text goes to slot 0 and the result to slot 1. T and D index by position in the
         // whole list, not by position among parameters of the same kind.
         return HG(p)->RegistryGetString(a[0].dw, W(a[1]), W(a[2]), o.T(0), o.D(1));
       }},
      {{"RegistrySetString", with({"pszValue", ArgKind::Text}), {kResult}, "writes a text registry value"},
       [](IUnknown* p, const Args& a, OutSlots& o) {
         return HG(p)->RegistrySetString(a[0].dw, W(a[1]), W(a[2]), W(a[3]), o.D(0));
       }},
      {{"Initialize", {}, {{"*pCount", OutKind::Long}}, "counts an initialisation (the registry methods need one)"},
       [](IUnknown* p, const Args&, OutSlots& o) { return HG(p)->Initialize(o.L(0)); }},
      {{"Uninitialize", {}, {{"*pCount", OutKind::Long}}, "takes back an initialisation"},
       [](IUnknown* p, const Args&, OutSlots& o) { return HG(p)->Uninitialize(o.L(0)); }},
      {{"QueryDriverDword", {}, {{"*pValue", OutKind::Dword}}, "reads the registry driver's 32-bit value"},
       [](IUnknown* p, const Args&, OutSlots& o) { return HG(p)->QueryDriverDword(o.D(0)); }},
      {{"GetVersionInfo",
        {{"pszSearchKey", ArgKind::Text}},
        {{"pszData", OutKind::Text}, kResult},
        "reads a version text by search key"},
       [](IUnknown* p, const Args& a, OutSlots& o) { return HG(p)->GetVersionInfo(W(a[0]), o.T(0), o.D(1)); }},
      {{"IsAPNeedUpdate",
        {{"pszApp", ArgKind::Text}},
        {{"*pExist", OutKind::Dword}},
        "asks whether an application exists"},
       [](IUnknown* p, const Args& a, OutSlots& o) { return HG(p)->IsAPNeedUpdate(W(a[0]), o.D(0)); }},
      {{"LaunchAP", {{"pszApp", ArgKind::Text}}, {kResult}, "launches an application"},
       [](IUnknown* p, const Args& a, OutSlots& o) { return HG(p)->LaunchAP(W(a[0]), o.D(0)); }},
  };
}

// Splits the entries into two parallel vectors: infos can be handed out by Methods as it is, and
// fns[i] stays the call that belongs to infos[i].
struct Table {
  std::vector<MethodInfo> infos;
  std::vector<Fn> fns;
  explicit Table(std::vector<Entry> entries) {
    for (Entry& e : entries) {
      infos.push_back(std::move(e.info));
      fns.push_back(std::move(e.fn));
    }
  }
};

const Table& TableOf(Server server) {
  // Function-local statics are built once, on first use, even when several threads arrive
  // together. The tables are const afterwards, so pointers from FindMethod stay valid and can be
  // shared.
  static const Table quillonlink(QuillonLinkEntries());
  static const Table hivegate(HivegateEntries());
  return server == Server::QuillonLink ? quillonlink : hivegate;
}

std::string Lower(const std::string& text) {
  std::string lower;
  // Folds ASCII letters only, independent of the locale; bytes of multi-byte characters pass
  // unchanged.
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  return lower;
}

// One code point of valid UTF-8 at `i`, or -1 for a byte that begins none
// (an invalid, overlong or cut-off sequence, or an encoded surrogate).
long DecodeAt(const std::string& s, size_t i, size_t& length) {
  std::string::const_iterator it = s.begin() + static_cast<std::ptrdiff_t>(i);
  uint32_t cp = 0;
  // On failure `length` is left alone, so the caller must preset it. Escape presets 1 and thereby
  // steps over exactly one bad byte.
  if (utf8::internal::validate_next(it, s.end(), cp) != utf8::internal::UTF8_OK) return -1;
  length = static_cast<size_t>(it - s.begin()) - i;
  // A code point is at most 0x10FFFF, so it fits a long and cannot be mistaken for the -1 that
  // marks a bad byte.
  return static_cast<long>(cp);
}

// Characters that move or reorder what a terminal shows: C0, DEL, C1, the
// line and paragraph separators and the directional controls.
bool IsControl(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `quote`: the quote character to escape with the backslash, or 0.
std::string Escape(const std::string& s, char quote) {
  // Walks the text by code point, not by byte, so that a multi-byte character is either copied
  // whole or escaped whole.
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    long cp = DecodeAt(s, i, n);
    if (cp < 0) {
      std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (quote != 0 && (cp == quote || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (IsControl(cp)) {
      std::snprintf(buf, sizeof(buf), cp < 0x80 ? "\\x%02lX" : "\\u%04lX", cp);
      out += buf;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

nlohmann::json ArgJson(const ArgSpec& param, const ArgValue& value) {
  nlohmann::json j = {{"name", param.name}, {"type", KindName(param.kind)}, {"given", value.given}};
  // "given" keeps the text as typed, while "value" is what the server received: a text after its
  // trip through UTF-16, or a root as its index number.
  if (param.kind == ArgKind::Text) j["value"] = ceplat::ToUtf8(value.text);
  else j["value"] = value.dw;
  return j;
}

nlohmann::json OutJson(const OutValue& out) {
  nlohmann::json j = {{"name", out.name}, {"type", KindName(out.kind)}, {"written", out.written}};
  // Leaving "value" out keeps the preset pattern from being taken for an answer of the server.
  if (!out.written) return j;
  switch (out.kind) {
    case OutKind::Dword: j["value"] = out.dw; break;
    case OutKind::Long: j["value"] = out.l; break;
    case OutKind::Text:
      j["value"] = out.text;
      // Written only in the unusual case; FromJsonValue takes a missing "terminated" as true.
      if (!out.terminated) j["terminated"] = false;
      break;
  }
  return j;
}

// A given text inside an error message.
std::string Given(const std::string& text) { return "'" + Escape(text, '\'') + "'"; }

// A field of an object when it is of the type asked for; otherwise the
// default. Never throws, whatever the answer holds.
const nlohmann::json* FieldOf(const nlohmann::json& j, const char* name) {
  // The result points into `j` and is valid only while `j` lives unchanged.
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}
std::string TextOf(const nlohmann::json& j, const char* name, const std::string& otherwise = "") {
  const nlohmann::json* v = FieldOf(j, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : otherwise;
}
bool FlagOf(const nlohmann::json& j, const char* name, bool otherwise) {
  const nlohmann::json* v = FieldOf(j, name);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : otherwise;
}
const nlohmann::json& ArrayOf(const nlohmann::json& j, const char* name) {
  // The fallback is static because a reference is returned. A missing field then reads like an
  // empty list, which the callers' size checks refuse wherever the method expects elements.
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* v = FieldOf(j, name);
  return v != nullptr && v->is_array() ? *v : empty;
}

}  // namespace

bool ParseServer(const std::string& name, Server& server) {
  // `server` is assigned only on a match; for an unknown name it keeps its earlier value.
  std::string lower = Lower(name);
  if (lower == "quillonlink") server = Server::QuillonLink;
  else if (lower == "hivegate") server = Server::Hivegate;
  else return false;
  return true;
}

const char* CommandName(Server server) { return server == Server::QuillonLink ? "quillonlink" : "hivegate"; }
const char* InterfaceName(Server server) { return server == Server::QuillonLink ? "IQuillonLink" : "IHivegate"; }

const char* KindName(ArgKind kind) {
  switch (kind) {
    case ArgKind::Dword: return "DWORD";
    case ArgKind::Root: return "root";
    case ArgKind::Text: return "text";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "?";
}

const char* KindName(OutKind kind) {
  switch (kind) {
    case OutKind::Dword: return "DWORD";
    case OutKind::Long: return "LONG";
    case OutKind::Text: return "text";
  }
  return "?";
}

const std::vector<MethodInfo>& Methods(Server server) { return TableOf(server).infos; }

const MethodInfo* FindMethod(Server server, const std::string& name) {
  // The comparison is case-sensitive, unlike ParseServer. The answer is the table's own element,
  // which is what Invoke needs.
  for (const MethodInfo& m : Methods(server))
    if (m.name == name) return &m;
  return nullptr;
}

std::string Signature(const MethodInfo& method) {
  std::string s = method.name;
  // RegistrySetDword, for example, gives "RegistrySetDword <dwRootIndex> <pszSubKey>
  // <pszValueName> <dwValue>".
  for (const ArgSpec& a : method.args) s += " <" + a.name + ">";
  return s;
}

bool NeedsInitialize(Server server, const MethodInfo& method) {
  // With position 0, rfind tests only the start of the name. The rule rests on the prefix alone,
  // so a new Hivegate method gets true or false here by how it is named.
  return server == Server::Hivegate && method.name.rfind("Registry", 0) == 0;
}

// Numbers: decimal or 0x-prefixed hexadecimal, 32 bits.
DWORD ParseDword(const std::string& text, const std::string& name) {
  const char* s = text.c_str();
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and is refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    s += 2;
  }
  // Catches the empty text, which would otherwise pass the loop without a digit and come out as 0.
  if (*s == 0) throw CallError("bad number " + Given(text) + " for " + name);
  unsigned long long value = 0;
  for (const char* p = s; *p; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else throw CallError("bad number " + Given(text) + " for " + name);
    // "0x1F" runs 1, then 1 * 16 + 15 = 31. Signs, spaces and suffixes are no digits and are
    // refused above.
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    // Checked after every digit, so the value is below 2^32 before each multiplication and the
    // 64-bit arithmetic cannot overflow. "4294967295" passes; "4294967296" is refused at its last
    // digit.
    if (value > 0xFFFFFFFFull) throw CallError("number " + Given(text) + " for " + name + " does not fit 32 bits");
  }
  return static_cast<DWORD>(value);
}

DWORD ParseRoot(const std::string& text) {
  if (const ceplat::RegistryRoot* root = ceplat::FindRegistryRoot(text)) return root->index;
  // Names are tried first. A text starting with a digit is then parsed as any 32-bit number, with
  // no check here that such a root exists; anything else, such as "-1", gets the message that
  // lists the roots.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return ParseDword(text, "dwRootIndex");
  throw CallError("bad root key " + Given(text) + " (HKLM, HKCU, HKCR, HKU or an index)");
}

std::vector<ArgValue> ParseArguments(const MethodInfo& method, const std::vector<std::string>& args) {
  // Checked first because the loop indexes both lists together. GetSensor without arguments gives
  // "GetSensor takes 1 argument, got 0: GetSensor <dwSensorType>".
  if (args.size() != method.args.size())
    throw CallError(method.name + " takes " + std::to_string(method.args.size()) + " argument" +
                    (method.args.size() == 1 ? "" : "s") + ", got " + std::to_string(args.size()) + ": " +
                    Signature(method));
  std::vector<ArgValue> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    values[i].given = args[i];
    switch (method.args[i].kind) {
      case ArgKind::Dword: values[i].dw = ParseDword(args[i], method.args[i].name); break;
      case ArgKind::Root: values[i].dw = ParseRoot(args[i]); break;
      case ArgKind::Text: values[i].text = ceplat::FromUtf8(args[i]); break;
    }
  }
  return values;
}

const OutValue* CallResult::Out(const std::string& name) const {
  // The pointer returned refers to an element of this result's own list, so it must not outlive
  // the result or a change to `outs`.
  for (const OutValue& o : outs)
    if (o.name == name) return &o;
  return nullptr;
}

CallResult Invoke(Server server, IUnknown* itf, const MethodInfo& method, const std::vector<ArgValue>& args) {
  const Table& table = TableOf(server);
  // The slot is worked out from the address, so `method` must be the table's own element, as
  // Methods or FindMethod gives it, and not a copy. SetSensor, second in its table, gives index 1.
  size_t index = static_cast<size_t>(&method - table.infos.data());
  if (index >= table.infos.size()) throw CallError(method.name + " is not a method of " + InterfaceName(server));
  if (args.size() != method.args.size())
    throw CallError(method.name + " takes " + std::to_string(method.args.size()) + " arguments");
  // Fresh slots for each call, so nothing an earlier call wrote can pass for this call's output.
  OutSlots slots(method.outs);
  CallResult result;
  result.server = server;
  result.method = method.name;
  result.argSpecs = method.args;
  result.args = args;
  // A failing HRESULT is a normal result and is not thrown; CallError is kept for calls that could
  // not be made as asked.
  result.hr = table.fns[index](itf, args, slots);
  result.hrName = comhost::HresultName(result.hr);
  // Read after failures too, since a server may have written some of its out-parameters before it
  // gave up.
  for (size_t i = 0; i < method.outs.size(); ++i) result.outs.push_back(slots.Read(method.outs[i], i));
  return result;
}

CallResult Invoke(Server server, IUnknown* itf, const std::string& method, const std::vector<std::string>& args) {
  const MethodInfo* info = FindMethod(server, method);
  if (info == nullptr) throw CallError(std::string(InterfaceName(server)) + " has no method " + Given(method));
  // All arguments are parsed before the server is entered, so a bad one throws without any call
  // having been made.
  return Invoke(server, itf, *info, ParseArguments(*info, args));
}

std::string Quote(const std::string& utf8) { return "\"" + Escape(utf8, '"') + "\""; }
std::string EscapeControls(const std::string& utf8) { return Escape(utf8, 0); }

std::string Hex32(DWORD value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", value);
  return buf;
}

std::string DwordText(DWORD value) {
  // 65535 prints alone, while 65536 prints as "65536 (0x00010000)".
  if (value < 0x10000) return std::to_string(value);
  return std::to_string(value) + " (" + Hex32(value) + ")";
}

std::string CallLine(const CallResult& result) {
  std::string call = std::string(InterfaceName(result.server)) + "::" + result.method + "(";
  // Bounded by both lists, because CallResult is a plain struct and nothing forces them to the
  // same length.
  for (size_t i = 0; i < result.args.size() && i < result.argSpecs.size(); ++i) {
    if (i) call += ", ";
    call += result.argSpecs[i].name + "=" +
            (result.argSpecs[i].kind == ArgKind::Text ? Quote(ceplat::ToUtf8(result.args[i].text))
                                                      : DwordText(result.args[i].dw));
  }
  return call + ")";
}

std::string ValueText(const OutValue& out) {
  if (!out.written) return "(not written)";
  switch (out.kind) {
    case OutKind::Dword: return DwordText(out.dw);
    // Printed signed and without hexadecimal, so a count of -1 reads "-1".
    case OutKind::Long: return std::to_string(out.l);
    case OutKind::Text: return Quote(out.text) + (out.terminated ? "" : " (no terminating zero)");
  }
  return "";
}

nlohmann::json ToJsonValue(const CallResult& result) {
  nlohmann::json args = nlohmann::json::array();
  for (size_t i = 0; i < result.args.size() && i < result.argSpecs.size(); ++i)
    args.push_back(ArgJson(result.argSpecs[i], result.args[i]));
  nlohmann::json outs = nlohmann::json::array();
  for (const OutValue& o : result.outs) outs.push_back(OutJson(o));
  // "call" and "hex" are for readers of the JSON: FromJsonValue ignores them. The result code goes
  // out unsigned, so E_FAIL is 2147500037 rather than a negative number, and FromJsonValue accepts
  // only that form.
  return {{"interface", InterfaceName(result.server)},
          {"method", result.method},
          {"call", CallLine(result)},
          {"arguments", args},
          {"debug", result.debugLines},
          {"out", outs},
          {"hresult",
           {{"value", static_cast<DWORD>(result.hr)},
            {"hex", Hex32(static_cast<DWORD>(result.hr))},
            {"name", result.hrName}}}};
}

CallResult FromJsonValue(const nlohmann::json& j) {
  // Builds the exception and leaves the throw to the caller, so each refusal is visible as a throw
  // where it happens.
  auto bad = [](const std::string& why) { return CallError("not a call's JSON: " + why); };
  if (!j.is_object()) throw bad("not an object");
  CallResult result;
  std::string itf = TextOf(j, "interface");
  if (itf == InterfaceName(Server::QuillonLink)) result.server = Server::QuillonLink;
  else if (itf == InterfaceName(Server::Hivegate)) result.server = Server::Hivegate;
  else throw bad("interface '" + EscapeControls(itf) + "'");
  result.method = TextOf(j, "method");
  // From here on the local method table decides names, kinds and counts. The "name" and "type"
  // fields in the JSON are not consulted, so elements are matched by position.
  const MethodInfo* method = FindMethod(result.server, result.method);
  if (method == nullptr) throw bad("method '" + EscapeControls(result.method) + "'");
  result.argSpecs = method->args;
  const nlohmann::json& args = ArrayOf(j, "arguments");
  if (args.size() != method->args.size()) throw bad("arguments of " + method->name);
  for (size_t i = 0; i < args.size(); ++i) {
    ArgValue value;
    value.given = TextOf(args[i], "given");
    const nlohmann::json* found = FieldOf(args[i], "value");
    // A missing value becomes a JSON null, which fails the type checks below just as a value of
    // the wrong type does.
    const nlohmann::json v = found != nullptr ? *found : nlohmann::json();
    if (method->args[i].kind == ArgKind::Text) {
      if (!v.is_string()) throw bad("argument " + method->args[i].name);
      value.text = ceplat::FromUtf8(v.get<std::string>());
    } else {
      // Refuses negative numbers, fractions and anything above 32 bits before the narrowing cast.
      // nlohmann parses a plain non-negative integer as unsigned, but an object built in code from
      // a signed int is refused even when its value is positive.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) throw bad("argument " + method->args[i].name);
      value.dw = static_cast<DWORD>(v.get<uint64_t>());
    }
    result.args.push_back(std::move(value));
  }
  const nlohmann::json* hr = FieldOf(j, "hresult");
  const nlohmann::json* hrValue = hr != nullptr ? FieldOf(*hr, "value") : nullptr;
  // The null test comes first and short-circuits. Passing this check also proves that `hr` is not
  // null for the name lookup below.
  if (hrValue == nullptr || !hrValue->is_number_unsigned() || hrValue->get<uint64_t>() > 0xFFFFFFFFull)
    throw bad("hresult");
  // Turns the unsigned form back into the signed code: 2147500037 is 0x80004005, E_FAIL again.
  result.hr = static_cast<HRESULT>(hrValue->get<DWORD>());
  result.hrName = TextOf(*hr, "name", comhost::HresultName(result.hr));
  // Debug lines are optional decoration: a missing list or an element that is not a string is
  // skipped, not refused.
  for (const nlohmann::json& line : ArrayOf(j, "debug"))
    if (line.is_string()) result.debugLines.push_back(line.get<std::string>());
  const nlohmann::json& outs = ArrayOf(j, "out");
  if (outs.size() != method->outs.size()) throw bad("out-parameters of " + method->name);
  for (size_t i = 0; i < outs.size(); ++i) {
    OutValue out;
    out.name = method->outs[i].name;
    out.kind = method->outs[i].kind;
    // Without a true "written" the remaining fields keep their defaults, so dw is 0 here where
    // Invoke would have left 0xCDCDCDCD. Callers must look at `written` before the value.
    out.written = FlagOf(outs[i], "written", false);
    if (out.written) {
      const nlohmann::json* found = FieldOf(outs[i], "value");
      const nlohmann::json v = found != nullptr ? *found : nlohmann::json();
      switch (out.kind) {
        case OutKind::Dword:
          if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) throw bad("out-parameter " + out.name);
          out.dw = static_cast<DWORD>(v.get<uint64_t>());
          // Both views of the 32 bits are filled, as OutSlots::Read does: 4294967295 in dw is -1
          // in l.
          out.l = static_cast<LONG>(out.dw);
          break;
        case OutKind::Long:
          // A number above INT64_MAX would wrap when read as int64_t, 18446744073709551615 turning
          // into -1, so unsigned values are also compared in their own type.
          if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN || v.get<int64_t>() > INT32_MAX ||
              (v.is_number_unsigned() && v.get<uint64_t>() > INT32_MAX))
            throw bad("out-parameter " + out.name);
          out.l = static_cast<LONG>(v.get<int64_t>());
          out.dw = static_cast<DWORD>(out.l);
          break;
        case OutKind::Text:
          if (!v.is_string()) throw bad("out-parameter " + out.name);
          out.text = v.get<std::string>();
          out.terminated = FlagOf(outs[i], "terminated", true);
          break;
      }
    }
    result.outs.push_back(std::move(out));
  }
  return result;
}

std::string RenderText(const CallResult& result, const std::string& thread) {
  std::string text = thread == "main" ? "" : "[" + thread + "] ";
  text += CallLine(result) + "\n";
  // Escaping keeps each debug line on one output line even when the server's text contains line
  // breaks; a trailing newline shows as \n.
  for (const std::string& line : result.debugLines) text += "    debug: " + EscapeControls(line) + "\n";
  for (const OutValue& o : result.outs) text += "  " + o.name + " = " + ValueText(o) + "\n";
  text += "  -> " + result.hrName + " (" + Hex32(static_cast<DWORD>(result.hr)) + ")\n";
  return text;
}

std::string ToJson(const CallResult& result) {
  // An indent of -1 keeps the object on one line, and false leaves non-ASCII characters as UTF-8.
  // The replace handler matters because given texts and debug lines may hold invalid UTF-8: such
  // bytes become U+FFFD, where the default handler would throw.
  return ToJsonValue(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace server_calls
