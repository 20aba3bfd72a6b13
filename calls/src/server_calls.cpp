// The method tables of both interfaces, the parsing of a call's arguments and
// the call runner; see server_calls.h.
#include "server_calls.h"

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

}  // namespace server_calls
