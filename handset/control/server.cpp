// The control endpoint's HTTP server: cpp-httplib on the loopback address,
// a thread pool of its own, every request through the Api of api.h but the
// debug output's stream, which is served here from the log hub. The C API's
// handset_serve and handset_serve_stop, and HANDSET_CONTROL.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "api.h"
#include "calls.h"
#include "handset.h"
#include "log_buffer.h"
#include "running.h"

namespace handset::control {

namespace {

constexpr size_t kMaxLogClients = 4;
constexpr size_t kLogClientLines = 2000;  // what a client may fall behind by
constexpr size_t kWorkers = 16;

struct Endpoint {
  httplib::Server server;
  std::thread listener;
  std::unique_ptr<Api> api;
  std::string url;
  bool fromEnvironment = false;
  std::atomic<size_t> logClients{0};
  std::atomic<bool> listenerEnded{false};
};

std::mutex g_mutex;
Endpoint* g_endpoint = nullptr;

Request Convert(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.query = QueryOf(in.target);
  if (in.has_header("Host")) r.host = in.get_header_value("Host");
  if (in.has_header("Authorization")) r.authorization = in.get_header_value("Authorization");
  r.body = in.body;
  return r;
}

void Answer(const Response& from, httplib::Response& to) {
  to.status = from.status;
  for (const auto& [name, value] : from.headers) to.set_header(name, value);
  to.set_header("Cache-Control", "no-store");
  to.set_content(from.body, from.contentType);
}

std::string Event(const LogLine& line) {
  nlohmann::json data = {{"seq", line.seq},
                         {"time", line.timeMicros / 1000.0},
                         {"thread", line.thread},
                         {"server", line.server},
                         {"text", line.text}};
  if (line.backlog) data["backlog"] = true;
  return "id: " + std::to_string(line.seq) +
         "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

// GET /api/log: one event per debug line, "dropped" events for what this
// client lost, a comment now and then so that a gone client is noticed.
void StreamLog(Endpoint& endpoint, httplib::Response& res) {
  if (endpoint.logClients.fetch_add(1) >= kMaxLogClients) {
    endpoint.logClients.fetch_sub(1);
    Answer(Api::Error(503, "at most " + std::to_string(kMaxLogClients) + " clients may follow the log at once"), res);
    return;
  }
  auto subscriber = LogHub::Instance().Subscribe(kLogClientLines);
  auto quiet = std::make_shared<int>(-1);  // -1: nothing sent yet
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [subscriber, quiet](size_t, httplib::DataSink& sink) {
        uint64_t dropped = 0;
        std::vector<LogLine> lines = subscriber->Take(std::chrono::milliseconds(250), dropped);
        if (lines.empty() && dropped == 0 && subscriber->Closed()) {
          sink.done();
          return true;
        }
        std::string chunk;
        if (*quiet < 0) chunk = ": following the debug output\n\n";
        for (const LogLine& line : lines) chunk += Event(line);
        if (dropped != 0) chunk += "event: dropped\ndata: {\"dropped\":" + std::to_string(dropped) + "}\n\n";
        if (chunk.empty() && ++*quiet >= 8) chunk = ": idle\n\n";
        if (chunk.empty()) return true;
        *quiet = 0;
        return sink.write(chunk.data(), chunk.size());
      },
      [subscriber, &endpoint](bool) {
        LogHub::Instance().Unsubscribe(subscriber);
        endpoint.logClients.fetch_sub(1);
      });
}

bool ParseAddress(const std::string& address, int& port, std::string& error) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string digits = colon == std::string::npos ? "" : address.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") {
    error = "the control endpoint listens on the loopback address only (127.0.0.1:PORT), not '" + address + "'";
    return false;
  }
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(digits) > 65535) {
    error = "bad port in '" + address + "' (127.0.0.1:PORT, 0 for any free port)";
    return false;
  }
  port = std::stoi(digits);
  return true;
}

uint32_t Start(const std::string& address, bool fromEnvironment, std::string& url, std::string& error) {
  int port = 0;
  if (!ParseAddress(address, port, error)) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(g_mutex);
  if (g_endpoint != nullptr) {
    error = "the control endpoint is open already";
    return ERROR_ALREADY_EXISTS;
  }
  std::string token = MakeToken();
  if (token.empty()) {
    error = "the system's random source cannot be read";
    return ERROR_NOT_READY;
  }
  auto endpoint = std::make_unique<Endpoint>();
  httplib::Server& server = endpoint->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_payload_max_length(kMaxBody);
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(5);
  server.set_write_timeout(5);
  // The port is this endpoint's alone. The library's default also sets
  // SO_REUSEPORT, with which a second server may listen on the same port
  // and the kernel splits the connections between the two; SO_REUSEADDR
  // alone only lets a restart take a port whose old connections linger.
  // Small answers go out at once: without TCP_NODELAY a keep-alive client
  // waits for the peer's delayed acknowledgement on every request.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) {
    int why = errno;
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
            (why == EADDRINUSE ? std::string("the port is in use") : std::string(std::strerror(why)));
    return ERROR_ACCESS_DENIED;
  }
  endpoint->api = std::make_unique<Api>(token, static_cast<uint16_t>(bound));
  endpoint->api->SetCall(MakeCallFunction());
  endpoint->fromEnvironment = fromEnvironment;
  Endpoint* e = endpoint.get();
  auto handle = [e](const httplib::Request& req, httplib::Response& res) {
    Request request = Convert(req);
    if ((req.method == "GET" || req.method == "HEAD") && req.path == "/api/log") {
      if (std::optional<Response> refused = e->api->Refuse(request)) return Answer(*refused, res);
      return StreamLog(*e, res);
    }
    Answer(e->api->Handle(request), res);
  };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Delete(".*", handle);
  server.Patch(".*", handle);
  server.Options(".*", handle);
  // Answers the library makes itself (a body over the limit, a request it
  // cannot read) are JSON errors too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    std::string message = res.status == 413 ? "request bodies are limited to 1 MiB" : "bad request";
    Response r = Api::Error(res.status, message);
    res.set_content(r.body, r.contentType);
  });
  LogHub::Instance().Start();
  endpoint->listener = std::thread([e] {
    e->server.listen_after_bind();
    e->listenerEnded = true;
  });
  // The endpoint is open once the server listens: a stop asked for before
  // that would find nothing running to stop, and the listener would then
  // listen on for ever.
  while (!endpoint->server.is_running() && !endpoint->listenerEnded.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  endpoint->url = "http://127.0.0.1:" + std::to_string(bound) + "/?token=" + token;
  url = endpoint->url;
  g_endpoint = endpoint.release();
  return ERROR_SUCCESS;
}

void Stop(bool onlyFromEnvironment) {
  std::lock_guard lock(g_mutex);
  if (g_endpoint == nullptr || (onlyFromEnvironment && !g_endpoint->fromEnvironment)) return;
  // The log's clients end first, then the server and its workers.
  LogHub::Instance().Stop();
  g_endpoint->server.stop();
  if (g_endpoint->listener.joinable()) g_endpoint->listener.join();
  delete g_endpoint;
  g_endpoint = nullptr;
}

// How long the changes of a host started with HANDSET_CONTROL wait, as a
// burst, before they are saved.
constexpr uint32_t kEnvironmentSaveDelayMs = 200;

// The endpoint HANDSET_CONTROL asks for, if it does, and the saves of a
// host driven from outside: its profile is saved while it runs, a burst of
// changes once it has been quiet.
uint32_t StartFromEnvironment(const char* profile_path, std::string& error) {
  const char* address = std::getenv("HANDSET_CONTROL");
  if (address == nullptr || *address == 0) return ERROR_SUCCESS;
  std::string url;
  uint32_t rc = Start(address, true, url, error);
  if (rc != ERROR_SUCCESS) {
    error = "HANDSET_CONTROL: " + error;
    return rc;
  }
  // The one place the token is written: the URL, for the developer.
  std::fprintf(stderr, "handset: control endpoint at %s\n", url.c_str());
  if (profile_path != nullptr && handset_autosave(profile_path, kEnvironmentSaveDelayMs) != HANDSET_OK)
    std::fprintf(stderr, "handset: HANDSET_CONTROL: changes are saved only when the host saves: %s\n",
                 handset_last_error_text());
  std::fflush(stderr);
  return ERROR_SUCCESS;
}

}  // namespace

}  // namespace handset::control

extern "C" uint32_t handset_serve(const char* address, char* url, size_t url_size) {
  std::string text, error;
  if (address == nullptr) address = "127.0.0.1:0";
  uint32_t rc = handset::control::Start(address, false, text, error);
  if (rc == ERROR_SUCCESS && (url == nullptr || text.size() + 1 > url_size)) {
    // An endpoint whose address the caller cannot learn is of no use.
    handset::control::Stop(false);
    error = "the URL needs " + std::to_string(text.size() + 1) + " bytes";
    rc = ERROR_INSUFFICIENT_BUFFER;
  }
  if (url != nullptr && url_size != 0)
    std::snprintf(url, url_size, "%s", rc == ERROR_SUCCESS ? text.c_str() : error.c_str());
  return rc;
}

extern "C" void handset_serve_stop(void) { handset::control::Stop(false); }

// The library's start and stop: the handset, then the endpoint that
// HANDSET_CONTROL asks for; at the stop the endpoint closes first, outside
// the handset's lock, since its threads may be inside the C API.
extern "C" uint32_t handset_start(const char* profile_path, char* error, size_t error_size) {
  uint32_t rc = handset::StartHandset(profile_path, error, error_size);
  if (rc != ERROR_SUCCESS) return rc;
  // An endpoint asked for but not opened fails the start: the host was
  // meant to be reachable.
  std::string problem;
  rc = handset::control::StartFromEnvironment(profile_path, problem);
  if (rc != ERROR_SUCCESS) {
    handset::StopHandset();
    handset::SetStartError(error, error_size, problem);
  }
  return rc;
}

extern "C" void handset_stop(void) {
  handset::control::Stop(true);
  handset::StopHandset();
}
