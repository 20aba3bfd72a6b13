// The control endpoint's steps of a request, shared by its routes: reading
// and checking the query and a JSON body, and answering in JSON, a refusal
// of the handset's (a HANDSET_ code with the C API's words) among them. A
// step that refuses a request returns the refusal (a Refused holding the
// answer), and the route returns it at once, so every exit is in sight.
#ifndef HANDSET_CONTROL_REQUEST_H
#define HANDSET_CONTROL_REQUEST_H

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.h"
#include "ceplatform_roots.h"
#include "handset_running.h"

namespace handset::control {

// The answer that refuses a request, or nothing: the request goes on.
using Refused = std::optional<Response>;

// What a route's function sees.
struct Context {
  const Request& request;
  const CallFn& call;
};

// The panel page (panel_page.cpp).
Response Panel(const Context& c);

// A JSON answer with this status.
Response Json(int status, const nlohmann::json& body);
Refused Refuse(int status, const std::string& message);

// "0123abcd..." of bytes; a text in lower case (ASCII).
std::string Hex(const unsigned char* bytes, size_t size);
std::string Lower(std::string text);
// The value of a hexadecimal digit; -1 for any other character.
int FromHex(char c);

std::optional<std::string> QueryValue(const Request& request, const std::string& name);
// Query parameters beyond the token and these are refused.
Refused QueryOnly(const Request& request, std::initializer_list<const char*> allowed);
// A JSON object body with no fields but these, and no query parameters.
Refused ObjectBody(const Request& request, std::initializer_list<const char*> fields, nlohmann::json& body);
Refused StringField(const nlohmann::json& body, const char* name, std::string& value);
Refused NameLength(const char* field, const std::string& text);
Refused DwordOf(const nlohmann::json& v, const char* name, uint32_t& value);
// "HKLM", "HKEY_LOCAL_MACHINE", ... (any case).
Refused RootOf(const std::string& name, const ceplat::RegistryRoot*& root);

// A code of the handset's C API as an answer: the status of its kind, the
// code by its name and the C API's own words.
int StatusOf(uint32_t code);
Response HandsetRefusal(uint32_t code);
// The answer to a call of the C API that failed, or nothing.
Refused ByCode(uint32_t code);
// The running handset, or the C API's refusal of a handset not running.
Refused Running(std::shared_ptr<handset::Handset>& handset);
// An answer to a request that changed the registry: with a handset that
// saves at once, sent only once the change is on disk.
Response Saved(Response answer);

}  // namespace handset::control

#endif  // HANDSET_CONTROL_REQUEST_H
