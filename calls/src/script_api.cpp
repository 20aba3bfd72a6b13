// The call library's C bridge for scripts; see script_api.h. Its object is
// part of libhandset wherever the endpoint is built.
#include "script_api.h"

#include <nlohmann/json.hpp>
#include <string>

#include "comhost.h"
#include "server_calls.h"

namespace {

using nlohmann::json;

// Nothing may leave a C function as an exception: a caller in another
// language would end there. Any failure answers NULL.
template <class F>
const char* Answer(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return nullptr;
  }
}

// Each answer lives in storage of the calling thread until its next call of
// the same function.
const char* Keep(std::string& slot, std::string text) {
  slot = std::move(text);
  return slot.c_str();
}

}  // namespace

extern "C" const char* handset_render_call(const char* call_json, const char* thread) {
  return Answer([&]() -> const char* {
    static thread_local std::string text;
    if (call_json == nullptr) return nullptr;
    json call = json::parse(call_json, nullptr, false);
    if (call.is_discarded()) return nullptr;
    // JSON that is no call throws, and answers NULL.
    return Keep(text, server_calls::RenderText(server_calls::FromJsonValue(call), thread ? thread : "main"));
  });
}

extern "C" const char* handset_escape_controls(const char* utf8) {
  return Answer([&]() -> const char* {
    static thread_local std::string text;
    return Keep(text, server_calls::EscapeControls(utf8 != nullptr ? utf8 : ""));
  });
}

extern "C" const char* handset_hresult_name(uint32_t hr) {
  return Answer([&]() -> const char* {
    static thread_local std::string text;
    return Keep(text, comhost::HresultName(static_cast<HRESULT>(hr)));
  });
}
