// Every method of IQuillonLink and IHivegate as data: its arguments and
// out-parameters with their types, a line of help, the parsing of arguments
// from text, and a call that answers a structured result instead of printing.
// Used by the handset command and by anything else that calls the servers by
// name (a control endpoint, a script bridge). Nothing here prints or captures
// the debug output: a caller that wants the call's debug lines collects them
// around Invoke and may keep them in CallResult::debugLines.
//
// Out-parameters are preset before the call with a recognisable value and
// compared afterwards, so that a result says which ones the call wrote:
// DWORD and LONG out-parameters (and each field of an out-record) hold
// 0xCDCDCDCD, text buffers hold 0xCDCD in every unit. A call that writes
// exactly the preset value is seen as not having written it.
#ifndef SERVER_CALLS_H
#define SERVER_CALLS_H

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "call_text.h"
#include "ceplatform.h"

namespace server_calls {

enum class Server { QuillonLink, Hivegate };

// "quillonlink" or "hivegate" (as the command names them, any case); false
// for anything else.
bool ParseServer(const std::string& name, Server& server);
const char* CommandName(Server server);    // "quillonlink", "hivegate"
const char* InterfaceName(Server server);  // "IQuillonLink", "IHivegate"

// What an argument is given as: a 32-bit number (decimal or 0x-hexadecimal),
// a registry root (HKLM, HKCU, HKCR, HKU, their full names, or an index) or a
// text (UTF-8, passed on as UTF-16).
enum class ArgKind { Dword, Root, Text };
// What an out-parameter holds.
enum class OutKind { Dword, Long, Text };

const char* KindName(ArgKind kind);  // "DWORD", "root", "text"
const char* KindName(OutKind kind);  // "DWORD", "LONG", "text"

struct ArgSpec {
  std::string name;  // as the interface names it: "dwSensorType"
  ArgKind kind;
};

struct OutSpec {
  std::string name;  // as it reads in C: "*pEnable", "pInfo->dwHasKeyboard", "pszValue"
  OutKind kind;
};

struct MethodInfo {
  std::string name;  // "GetSensor"
  std::vector<ArgSpec> args;
  std::vector<OutSpec> outs;
  std::string help;  // one line
};

// The interface's methods in slot order.
const std::vector<MethodInfo>& Methods(Server server);
// The method of exactly this name, or null.
const MethodInfo* FindMethod(Server server, const std::string& name);
// "GetSensor <dwSensorType>"
std::string Signature(const MethodInfo& method);
// Hivegate's registry methods, which an application calls between an
// Initialize and an Uninitialize.
bool NeedsInitialize(Server server, const MethodInfo& method);

struct ArgValue {
  std::string given;    // the text as given
  DWORD dw = 0;         // Dword and Root
  std::u16string text;  // Text
};

// The arguments of `method` parsed from their texts; throws CallError.
std::vector<ArgValue> ParseArguments(const MethodInfo& method, const std::vector<std::string>& args);

// The preset values of out-parameters.
inline constexpr DWORD kPresetDword = 0xCDCDCDCDu;
inline constexpr WCHAR kPresetUnit = 0xCDCD;

struct OutValue {
  std::string name;
  OutKind kind;
  bool written = false;    // false: the parameter still holds the preset value
  DWORD dw = 0;            // Dword; Long's bits too
  LONG l = 0;              // Long
  std::string text;        // Text, UTF-8, up to the terminating zero
  bool terminated = true;  // Text: false when the buffer held no zero
};

struct CallResult {
  Server server;
  std::string method;
  std::vector<ArgSpec> argSpecs;
  std::vector<ArgValue> args;
  HRESULT hr = S_OK;
  std::string hrName;  // comhost::HresultName
  std::vector<OutValue> outs;
  std::vector<std::string> debugLines;  // left empty by Invoke; see above

  // The out-parameter of this name, or null.
  const OutValue* Out(const std::string& name) const;
};

// Calls `method` on `itf`, an object of `server`'s class (its IUnknown is its
// IQuillonLink or IHivegate). The arguments must come from ParseArguments for
// the same method.
CallResult Invoke(Server server, IUnknown* itf, const MethodInfo& method, const std::vector<ArgValue>& args);
// The same by name with arguments as text; throws CallError.
CallResult Invoke(Server server, IUnknown* itf, const std::string& method, const std::vector<std::string>& args);

// "IQuillonLink::GetSensor(dwSensorType=1)", texts quoted.
std::string CallLine(const CallResult& result);
// An out-parameter's value as printed: "5", "4294967295 (0xFFFFFFFF)",
// "\"text\"" or "(not written)".
std::string ValueText(const OutValue& out);

// The result as one JSON object:
//   {"interface", "method", "call" (the call line), "arguments": [{"name",
//    "type", "given", "value"}], "debug": [lines], "out": [{"name", "type",
//    "written", "value" (absent when not written)}], "hresult": {"value",
//    "hex", "name"}}
nlohmann::json ToJsonValue(const CallResult& result);
std::string ToJson(const CallResult& result);  // ToJsonValue, dumped on one line
// The result back from ToJsonValue's object, as the endpoint answers a call;
// throws CallError for an object that is not one.
CallResult FromJsonValue(const nlohmann::json& object);

// The call as people read it, one line each, every line ending in "\n":
//   [monitor] IQuillonLink::GetSensor(dwSensorType=1)   ("[thread] " unless "main")
//       debug: [QL][COM_Sensor]Get type=1, bEnable=0      (control characters escaped)
//     *pEnable = 0
//     -> S_OK (0x00000000)
// The one rendering of a call: the command prints it, the console prints it
// from the endpoint's JSON, and the endpoint answers it to the panel.
std::string RenderText(const CallResult& result, const std::string& thread = "main");

// Both interfaces' methods in slot order, as GET /api/methods answers them,
// with what a caller of the exports needs besides: each server's class and
// interface identifiers ("clsid", "iid"), the units of a text
// out-parameter's buffer, the registry's roots and the preset values that
// tell an out-parameter the call left alone ("presets"). The endpoint adds
// the handset's own value types to it.
nlohmann::json MethodTableJson();

}  // namespace server_calls

#endif  // SERVER_CALLS_H
