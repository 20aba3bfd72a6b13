// The control endpoint's requests and answers, apart from the sockets: the
// Host and token checks and every route of the API, on the handset of this
// process. The HTTP server (server.cpp) only turns its requests into these
// and back, and streams the debug output itself.
#ifndef HANDSET_CONTROL_API_H
#define HANDSET_CONTROL_API_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace handset::control {

// Request bodies are at most this long.
constexpr size_t kMaxBody = 1u << 20;

struct Request {
  std::string method;                                      // "GET", "POST", ...
  std::string path;                                        // without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::optional<std::string> host;                         // the first Host header
  size_t hostCount = 0;                                    // how many Host headers came
  std::optional<std::string> authorization;                // the Authorization header
  std::optional<std::string> origin;                       // the Origin header
  std::optional<std::string> contentType;                  // the Content-Type header
  std::string body;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent only once the change it answers is on disk (a handset that saves
  // at once): the server has it saved first, or answers with the failure.
  bool afterSave = false;
};

// One method of either server called by name, for POST /api/call: fills
// `result` (the HRESULT, the out-parameters and the debug lines) or returns
// false with a message for a bad server, method or argument.
// A call that blocks (WaitEvent_QWERTY) is ended, as the handset's stop
// ends it, once `deadlineMs` has passed.
using CallFn =
    std::function<bool(const std::string& server, const std::string& method, const std::vector<std::string>& args,
                       uint32_t deadlineMs, nlohmann::json& result, std::string& error)>;
// A blocking call's deadline when the request names none, and the longest
// one it may name.
constexpr uint32_t kDefaultCallDeadlineMs = 60000;
constexpr uint32_t kMaxCallDeadlineMs = 600000;

// Bytes from the system's random source; false when it cannot be read.
bool RandomBytes(void* buffer, size_t size);
// A token of 32 random bytes as 64 hexadecimal digits; empty on failure.
std::string MakeToken();
// Compares in time that depends on the lengths only, never on where the
// texts first differ.
bool SameSecret(const std::string& a, const std::string& b);

// A part of a request target with its %XX escapes and '+' undone.
std::string DecodeUrlText(std::string_view text);
// A text for a query: every byte but the unreserved ones as %XX.
std::string EscapeQueryText(std::string_view text);
// The decoded name-value pairs of a target's query, in order; the query of
// the request line alone (a form body is not a query).
std::vector<std::pair<std::string, std::string>> QueryOf(const std::string& target);

class Api {
 public:
  Api(std::string token, uint16_t port) : m_token(std::move(token)), m_port(port) {}

  void SetCall(CallFn call) { m_call = std::move(call); }

  // The whole request: the checks of Refuse, then the route.
  Response Handle(const Request& request) const;
  // The checks of a request's head alone, before its body is read: one
  // Host, naming this endpoint; an Origin, if any, that is this endpoint's;
  // the token. An answer that refuses the request, or nothing when it may
  // go on (the log stream is served by the caller).
  std::optional<Response> Refuse(const Request& request) const;

  static Response Error(int status, const std::string& message);
  // The answer to a change whose save (afterSave) failed.
  static Response NotSaved(const std::string& error);

 private:
  Response Route(const Request& request) const;

  std::string m_token;
  uint16_t m_port;
  CallFn m_call;
};

// Routes of their own sources (snapshot_routes.cpp): POST /api/snapshot,
// GET /api/snapshot, POST /api/record.
Response SnapshotSave(const Request& request);
Response SnapshotLoad(const Request& request);
Response Record(const Request& request);
Response RecordText(const Request& request);

}  // namespace handset::control

#endif  // HANDSET_CONTROL_API_H
