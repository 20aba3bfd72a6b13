// A call's one rendering: the text the command prints and the JSON of
// --json and the endpoint, and the result back from that JSON; see
// server_calls.h.
#include <nlohmann/json.hpp>

#include "ceplatform_ext.h"
#include "comhost.h"
#include "server_calls.h"

namespace server_calls {

namespace {

nlohmann::json ArgJson(const ArgSpec& param, const ArgValue& value) {
  nlohmann::json j = {{"name", param.name}, {"type", KindName(param.kind)}, {"given", value.given}};
  if (param.kind == ArgKind::Text) j["value"] = ceplat::ToUtf8(value.text);
  else j["value"] = value.dw;
  return j;
}

nlohmann::json OutJson(const OutValue& out) {
  nlohmann::json j = {{"name", out.name}, {"type", KindName(out.kind)}, {"written", out.written}};
  if (!out.written) return j;
  switch (out.kind) {
    case OutKind::Dword: j["value"] = out.dw; break;
    case OutKind::Long: j["value"] = out.l; break;
    case OutKind::Text:
      j["value"] = out.text;
      if (!out.terminated) j["terminated"] = false;
      break;
  }
  return j;
}

// A field of an object when it is of the type asked for; otherwise the
// default. Never throws, whatever the answer holds.
const nlohmann::json* FieldOf(const nlohmann::json& j, const char* name) {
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
  static const nlohmann::json empty = nlohmann::json::array();
  const nlohmann::json* v = FieldOf(j, name);
  return v != nullptr && v->is_array() ? *v : empty;
}

}  // namespace

std::string CallLine(const CallResult& result) {
  std::string call = std::string(InterfaceName(result.server)) + "::" + result.method + "(";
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
  auto bad = [](const std::string& why) { return CallError("not a call's JSON: " + why); };
  if (!j.is_object()) throw bad("not an object");
  CallResult result;
  std::string itf = TextOf(j, "interface");
  if (itf == InterfaceName(Server::QuillonLink)) result.server = Server::QuillonLink;
  else if (itf == InterfaceName(Server::Hivegate)) result.server = Server::Hivegate;
  else throw bad("interface '" + EscapeControls(itf) + "'");
  result.method = TextOf(j, "method");
  const MethodInfo* method = FindMethod(result.server, result.method);
  if (method == nullptr) throw bad("method '" + EscapeControls(result.method) + "'");
  result.argSpecs = method->args;
  const nlohmann::json& args = ArrayOf(j, "arguments");
  if (args.size() != method->args.size()) throw bad("arguments of " + method->name);
  for (size_t i = 0; i < args.size(); ++i) {
    ArgValue value;
    value.given = TextOf(args[i], "given");
    const nlohmann::json* found = FieldOf(args[i], "value");
    const nlohmann::json v = found != nullptr ? *found : nlohmann::json();
    if (method->args[i].kind == ArgKind::Text) {
      if (!v.is_string()) throw bad("argument " + method->args[i].name);
      value.text = ceplat::FromUtf8(v.get<std::string>());
    } else {
      if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) throw bad("argument " + method->args[i].name);
      value.dw = static_cast<DWORD>(v.get<uint64_t>());
    }
    result.args.push_back(std::move(value));
  }
  const nlohmann::json* hr = FieldOf(j, "hresult");
  const nlohmann::json* hrValue = hr != nullptr ? FieldOf(*hr, "value") : nullptr;
  if (hrValue == nullptr || !hrValue->is_number_unsigned() || hrValue->get<uint64_t>() > 0xFFFFFFFFull)
    throw bad("hresult");
  result.hr = static_cast<HRESULT>(hrValue->get<DWORD>());
  result.hrName = TextOf(*hr, "name", comhost::HresultName(result.hr));
  for (const nlohmann::json& line : ArrayOf(j, "debug"))
    if (line.is_string()) result.debugLines.push_back(line.get<std::string>());
  const nlohmann::json& outs = ArrayOf(j, "out");
  if (outs.size() != method->outs.size()) throw bad("out-parameters of " + method->name);
  for (size_t i = 0; i < outs.size(); ++i) {
    OutValue out;
    out.name = method->outs[i].name;
    out.kind = method->outs[i].kind;
    out.written = FlagOf(outs[i], "written", false);
    if (out.written) {
      const nlohmann::json* found = FieldOf(outs[i], "value");
      const nlohmann::json v = found != nullptr ? *found : nlohmann::json();
      switch (out.kind) {
        case OutKind::Dword:
          if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) throw bad("out-parameter " + out.name);
          out.dw = static_cast<DWORD>(v.get<uint64_t>());
          out.l = static_cast<LONG>(out.dw);
          break;
        case OutKind::Long:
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
  for (const std::string& line : result.debugLines) text += "    debug: " + EscapeControls(line) + "\n";
  for (const OutValue& o : result.outs) text += "  " + o.name + " = " + ValueText(o) + "\n";
  text += "  -> " + result.hrName + " (" + Hex32(static_cast<DWORD>(result.hr)) + ")\n";
  return text;
}

std::string ToJson(const CallResult& result) {
  return ToJsonValue(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace server_calls
