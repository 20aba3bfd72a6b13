// The method table as JSON, for the endpoint and the C bridge for scripts;
// see server_calls.h.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "ceplatform_roots.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "server_calls.h"

namespace server_calls {

namespace {

using nlohmann::json;

// "786AF457-1202-47CF-A11E-C545A33D11E0"
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

}  // namespace

json MethodTableJson() {
  json out = json::object();
  for (Server server : {Server::QuillonLink, Server::Hivegate}) {
    json methods = json::array();
    for (const MethodInfo& m : Methods(server)) {
      json args = json::array(), outs = json::array();
      for (const ArgSpec& a : m.args) args.push_back({{"name", a.name}, {"type", KindName(a.kind)}});
      for (const OutSpec& o : m.outs) {
        json param = {{"name", o.name}, {"type", KindName(o.kind)}};
        if (o.kind == OutKind::Text) param["units"] = HG_TEXT_CCH;
        outs.push_back(std::move(param));
      }
      methods.push_back({{"name", m.name}, {"args", args}, {"out", outs}, {"help", m.help}});
    }
    bool ql = server == Server::QuillonLink;
    out[CommandName(server)] = {{"interface", InterfaceName(server)},
                                {"methods", methods},
                                {"clsid", GuidText(ql ? CLSID_QuillonLink : CLSID_Hivegate)},
                                {"iid", GuidText(ql ? IID_IQuillonLink : IID_IHivegate)}};
  }
  json roots = json::array();
  for (const ceplat::RegistryRoot& root : ceplat::kRegistryRoots)
    roots.push_back({{"index", root.index}, {"name", root.name}, {"short", root.shortName}});
  out["roots"] = roots;
  out["presets"] = {{"dword", kPresetDword}, {"unit", kPresetUnit}};
  return out;
}

}  // namespace server_calls
