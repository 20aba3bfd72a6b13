// What a host in another language needs of the call library when it calls
// the servers itself (the Python package does, through their exports): the
// method table, the one rendering of a call, the escaping of a debug line,
// the names of HRESULTs, the running registry's text and the handset's state,
// all through plain C. Part of libhandset wherever the endpoint is built; see handset.h.
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ceplatform_roots.h"
#include "comhost.h"
#include "handset.h"
#include "handset_running.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "server_calls.h"
#include "state_json.h"

namespace {

using nlohmann::json;

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "786AF457-1202-47CF-A11E-C545A33D11E0"
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

// Both interfaces' methods in slot order, as GET /api/methods answers them,
// with what a caller of the exports needs besides: each server's class and
// interface identifiers, the units of a text out-parameter's buffer and the
// preset values that tell an out-parameter the call left alone.
json MethodTable() {
  json out = json::object();
  for (server_calls::Server server : {server_calls::Server::QuillonLink, server_calls::Server::Hivegate}) {
    json methods = json::array();
    for (const server_calls::MethodInfo& m : server_calls::Methods(server)) {
      json args = json::array(), outs = json::array();
      for (const server_calls::ArgSpec& a : m.args)
        args.push_back({{"name", a.name}, {"type", server_calls::KindName(a.kind)}});
      for (const server_calls::OutSpec& o : m.outs) {
        json param = {{"name", o.name}, {"type", server_calls::KindName(o.kind)}};
        if (o.kind == server_calls::OutKind::Text) param["units"] = HG_TEXT_CCH;
        outs.push_back(std::move(param));
      }
      methods.push_back({{"name", m.name}, {"args", args}, {"out", outs}, {"help", m.help}});
    }
    bool ql = server == server_calls::Server::QuillonLink;
    out[server_calls::CommandName(server)] = {{"interface", server_calls::InterfaceName(server)},
                                              {"methods", methods},
                                              {"clsid", GuidText(ql ? CLSID_QuillonLink : CLSID_Hivegate)},
                                              {"iid", GuidText(ql ? IID_IQuillonLink : IID_IHivegate)}};
  }
  json roots = json::array();
  for (const ceplat::RegistryRoot& root : ceplat::kRegistryRoots)
    roots.push_back({{"index", root.index}, {"name", root.name}, {"short", root.shortName}});
  out["roots"] = roots;
  out["presets"] = {{"dword", server_calls::kPresetDword}, {"unit", server_calls::kPresetUnit}};
  // The value types that have a JSON field of their own, in the one table's
  // order, for the panel's and scripts' forms.
  json fields = json::array();
  for (const handset::ValueField& f : handset::kValueFields)
    fields.push_back(
        {{"type", f.type}, {"typeName", f.typeName}, {"field", f.field}, {"option", f.option}, {"word", f.word}});
  out["valueFields"] = fields;
  return out;
}

// Each answer lives in storage of the calling thread until its next call of
// the same function, as handset_last_error_text's does.
const char* Keep(std::string& slot, std::string text) {
  slot = std::move(text);
  return slot.c_str();
}

}  // namespace

extern "C" const char* handset_methods_json(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static const std::string table = Dump(MethodTable());
    return table.c_str();
  });
}

extern "C" const char* handset_render_call(const char* call_json, const char* thread) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    if (call_json == nullptr) return nullptr;
    json call = json::parse(call_json, nullptr, false);
    if (call.is_discarded()) return nullptr;
    // Nothing may leave a C function as an exception: a caller in another
    // language would end there.
    try {
      return Keep(text, server_calls::RenderText(server_calls::FromJsonValue(call), thread ? thread : "main"));
    } catch (const std::exception&) {
      return nullptr;
    }
  });
}

extern "C" const char* handset_escape_controls(const char* utf8) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    return Keep(text, server_calls::EscapeControls(utf8 != nullptr ? utf8 : ""));
  });
}

extern "C" const char* handset_hresult_name(uint32_t hr) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    return Keep(text, comhost::HresultName(static_cast<HRESULT>(hr)));
  });
}

extern "C" const char* handset_registry_text(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    std::shared_ptr<handset::Handset> running = handset::RunningHandset();
    if (!running) return nullptr;
    return Keep(text, handset::RegistryText(*running));
  });
}

extern "C" const char* handset_state_json(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    std::optional<nlohmann::json> state = handset::control::RunningState();
    if (!state) return nullptr;
    return Keep(text, Dump(*state));
  });
}
