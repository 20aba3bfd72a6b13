// The control endpoint's HTTP server: Boost.Beast over Boost.Asio on the
// loopback address. Four threads read and write the connections, each
// connection on one of them, and answer the requests that only read; a pool of workers answers those that change
// the handset, through the Api of api.h; a thread per follower streams the
// debug output from the log hub. The C API's
// handset_serve and handset_serve_stop, and HANDSET_CONTROL.
//
// What a local user without the token can make the endpoint hold is
// bounded before the token is read:
// - a request's head (request line and header fields) is at most kMaxHead
//   bytes in at most kMaxFields fields, read into one buffer of that size;
// - the head and the body must arrive within one deadline from the moment
//   the server starts waiting for them, which bytes do not extend;
// - at most kMaxUntrusted connections that have not shown the token are
//   open; a new one closes the oldest of them, so a client with the token
//   always gets in, and a connection that shows it moves to a room of its
//   own (kMaxTrusted);
// - a body is read only once the head has passed the Host and token checks.
// Waiting connections hold no thread: a slow or idle client costs a buffer.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "api.h"
#include "calls.h"
#include "handset.h"
#include "handset_running.h"
#include "log_buffer.h"
#include "recorder.h"

namespace handset::control {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxFields = 100;
constexpr size_t kMaxUntrusted = 64;
constexpr size_t kMaxTrusted = 32;
constexpr size_t kMaxLogClients = 4;
constexpr size_t kLogClientLines = 2000;  // what a follower may fall behind by
constexpr size_t kIoThreads = 4;
constexpr size_t kWorkers = 16;
constexpr int kListenBacklog = 128;
constexpr std::chrono::milliseconds kDefaultRequestDeadline(10000);
constexpr std::chrono::seconds kWriteDeadline(5);
constexpr std::chrono::seconds kLingerDeadline(2);
constexpr size_t kLingerBytes = 2 * kMaxBody;

// The request deadline, which HANDSET_REQUEST_DEADLINE_MS may shorten or
// lengthen (100 ms to 10 minutes); false with a message naming the
// variable when it holds anything else.
bool RequestDeadline(std::chrono::milliseconds& deadline, std::string& error) {
  deadline = kDefaultRequestDeadline;
  const char* text = std::getenv("HANDSET_REQUEST_DEADLINE_MS");
  if (text == nullptr || *text == 0) return true;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != 0 || *text < '0' || *text > '9' || ms < 100 || ms > 600000) {
    error = std::string("HANDSET_REQUEST_DEADLINE_MS is '") + text +
            "', not a whole number of milliseconds from 100 to 600000";
    return false;
  }
  deadline = std::chrono::milliseconds(ms);
  return true;
}

// How long the accept loop rests when the process is out of descriptors,
// rather than trying again at once (which spins until one is closed).
constexpr std::chrono::milliseconds kAcceptRest(100);

// A request's head and body read straight into the Api's Request: the
// fields the checks need and nothing else, the field count bounded.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(static_cast<std::uint32_t>(kMaxHead));
    body_limit(kMaxBody);
  }

  Request request;
  bool tooManyFields = false;
  bool expectContinue = false;
  // The body's framing is one this server does not take: a transfer
  // coding other than "chunked" alone (501), or "chunked" beside a
  // Content-Length (400). Either way the body's end is unknown.
  bool unknownCoding = false, codingAndLength = false;

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    request.method.assign(method.data(), method.size());
    std::string whole(target.data(), target.size());
    request.path = whole.substr(0, whole.find('?'));
    request.query = QueryOf(whole);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(http::field name, beast::string_view, beast::string_view value, beast::error_code& ec) override {
    if (++m_fields > kMaxFields) {
      tooManyFields = true;
      ec = http::error::header_limit;
      return;
    }
    // A chunked body's trailer fields come after the checks of the head:
    // none of them is taken as a field of the request.
    if (m_headDone) return;
    std::string text(value.data(), value.size());
    switch (name) {
      case http::field::transfer_encoding:
        m_coding += (m_coding.empty() ? "" : ",") + text;
        m_hasCoding = true;
        break;
      case http::field::content_length: m_hasLength = true; break;
      case http::field::host:
        ++request.hostCount;
        if (!request.host) request.host = std::move(text);
        break;
      case http::field::authorization: request.authorization = std::move(text); break;
      case http::field::origin: request.origin = std::move(text); break;
      case http::field::content_type: request.contentType = std::move(text); break;
      case http::field::expect: expectContinue = beast::iequals(value, "100-continue"); break;
      default: break;
    }
  }

  void on_header_impl(beast::error_code& ec) override {
    m_headDone = true;
    if (!m_hasCoding) return;
    std::string coding;
    for (char c : m_coding)
      if (c != ' ' && c != '\t') coding += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (coding != "chunked") unknownCoding = true;
    else if (m_hasLength) codingAndLength = true;
    if (unknownCoding || codingAndLength) ec = http::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request.body.reserve(static_cast<size_t>(*length));
  }

  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  size_t m_fields = 0;
  bool m_headDone = false;
  std::string m_coding;  // every Transfer-Encoding field, joined
  bool m_hasCoding = false, m_hasLength = false;
};

class Session;

struct Endpoint {
  // Declared before the I/O context, so that sessions its destruction
  // frees still find their lists.
  std::mutex connectionsMutex;
  std::list<std::weak_ptr<Session>> untrusted, trusted;
  struct Follower {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex followersMutex;
  std::list<Follower> followers;
  std::atomic<size_t> logClients{0};

  // An I/O context for each I/O thread, and each connection on one of
  // them, taken in turn: the steps of a request run on the thread that read
  // it, with no hand-over between threads, which on a context that several
  // threads run costs a wake-up at nearly every step.
  struct IoThread {
    asio::io_context io{1};
    // It runs until the end of Close, even while no connection is open: a
    // follower's last write is posted to it.
    asio::executor_work_guard<asio::io_context::executor_type> running{io.get_executor()};
    // Made with the context, so that its reactor's descriptors are taken
    // at the start, never by an accept that finds none left.
    tcp::socket reactor{io};
    std::thread thread;
  };
  std::array<IoThread, kIoThreads> io;
  size_t nextIo = 0;  // the acceptor's strand's alone
  tcp::acceptor acceptor{asio::make_strand(io[0].io)};
  asio::thread_pool workers{kWorkers};
  std::unique_ptr<Api> api;
  std::unique_ptr<Calls> calls;
  std::string url;
  bool fromEnvironment = false;
  std::chrono::milliseconds requestDeadline{kDefaultRequestDeadline};
};

// Whether a request that changes the handset is sure not to wait, so that
// its connection's thread may answer it as it answers the reads: a call of
// a method that does not block (not WaitEvent_QWERTY, Initialize or
// Uninitialize, looked for in the body's text, and a body with an escape
// in it is not looked into), while no device answers after a delay and no
// recording writes the calls. A fault set while such a call runs holds its
// thread for at most the fault's delay.
bool CannotWait(const Request& request) {
  if (request.path != "/api/call" || request.method != "POST") return false;
  for (const char* text : {"\\", "WaitEvent_QWERTY", "Initialize"})
    if (request.body.find(text) != std::string::npos) return false;
  if (handset_recording(nullptr)) return false;
  for (const DeviceFault& device : DeviceFaults())
    if (device.fault.dwDelayMs != 0) return false;
  return true;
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

// One connection: requests read one at a time, each answered before the
// next is read. Everything of it runs on its strand, but for the answer's
// work, which a worker does.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Endpoint& endpoint) : m_stream(std::move(socket)), m_endpoint(endpoint) {}

  ~Session() {
    std::lock_guard lock(m_endpoint.connectionsMutex);
    if (m_listed) (m_trusted ? m_endpoint.trusted : m_endpoint.untrusted).erase(m_place);
  }

  // Enters the untrusted room, closing its oldest occupant when it is
  // full, and starts reading.
  void Start() {
    // The sessions closed here are closed, and let go of, outside the lock:
    // the last reference to one may be this function's, and its destructor
    // takes the lock.
    std::vector<std::shared_ptr<Session>> evicted;
    {
      std::lock_guard lock(m_endpoint.connectionsMutex);
      // A session on its way out is left for its destructor to unlist.
      auto& room = m_endpoint.untrusted;
      for (auto it = room.begin(); room.size() >= kMaxUntrusted && it != room.end();) {
        std::shared_ptr<Session> oldest = it->lock();
        if (!oldest) {
          ++it;
          continue;
        }
        oldest->m_listed = false;
        evicted.push_back(std::move(oldest));
        it = room.erase(it);
      }
      m_place = room.insert(room.end(), weak_from_this());
      m_listed = true;
    }
    for (const std::shared_ptr<Session>& session : evicted) session->Close();
    ReadHead();
  }

  // Closes the connection from any thread; what it was doing ends with an
  // error.
  void Close() {
    asio::post(m_stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->m_stream.close();
    });
  }

  // For a follower of the log: writes `text` and waits for it to be
  // written; false when it was not (the client went, or the endpoint
  // closed the connection).
  bool WriteAndWait(std::string text) {
    auto done = std::make_shared<std::promise<bool>>();
    std::future<bool> written = done->get_future();
    asio::post(m_stream.get_executor(), [self = shared_from_this(), text = std::move(text), done]() mutable {
      auto buffer = std::make_shared<std::string>(std::move(text));
      self->m_stream.expires_after(kWriteDeadline);
      asio::async_write(self->m_stream, asio::buffer(*buffer),
                        [buffer, done](beast::error_code ec, size_t) { done->set_value(!ec); });
    });
    return written.get();
  }

 private:
  void ReadHead() {
    m_parser.emplace();
    m_stream.expires_after(m_endpoint.requestDeadline);
    http::async_read_header(m_stream, m_buffer, *m_parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    if (ec) return Refuse(ec);
    Request& request = m_parser->request;
    if (std::optional<Response> refused = m_endpoint.api->Refuse(request)) return Answer(*refused, false);
    Trust();
    if ((request.method == "GET" || request.method == "HEAD") && request.path == "/api/log") return Follow();
    if (m_parser->expectContinue && !m_parser->is_done()) {
      auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(m_stream, asio::buffer(*interim),
                        [self = shared_from_this(), interim](beast::error_code written, size_t) {
                          if (written) return self->m_stream.close();
                          self->ReadBody();
                        });
      return;
    }
    // A body that came with its head (every small request does) is read
    // already: no read to wait for.
    if (m_parser->is_done()) return OnBody({});
    ReadBody();
  }

  void ReadBody() {
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec) return Refuse(ec);
    m_stream.expires_never();
    // A request that only reads is answered here; one that changes the
    // handset may wait (for a save's lock, a slow driver), so it is a
    // worker's, and the connection reads nothing meanwhile.
    const std::string& method = m_parser->request.method;
    if (method == "GET" || method == "HEAD")
      return Answer(m_endpoint.api->Handle(m_parser->request), m_parser->keep_alive());
    // So is a call that cannot wait: the hand-over to a worker and back
    // would cost more than the call.
    if (CannotWait(m_parser->request)) return Respond(m_endpoint.api->Handle(m_parser->request));
    asio::post(m_endpoint.workers, [self = shared_from_this()] {
      Response response = self->m_endpoint.api->Handle(self->m_parser->request);
      asio::post(self->m_stream.get_executor(),
                 [self, response = std::move(response)]() mutable { self->Respond(std::move(response)); });
    });
  }

  // On the strand: the answer to a request that changed the handset, sent
  // once its change is saved when the handset saves at once. The answer
  // waits for the save, but no worker does: a request that saves nothing
  // never queues behind one that waits for a lock.
  void Respond(Response response) {
    if (!response.afterSave) return Answer(response, m_parser->keep_alive());
    WhenSaved([self = shared_from_this(), response = std::move(response)](bool saved, const std::string& error) {
      asio::post(self->m_stream.get_executor(), [self, answer = saved ? response : Api::NotSaved(error)] {
        self->Answer(answer, self->m_parser->keep_alive());
      });
    });
  }

  // A request that could not be read: the answer that says why, where one
  // is owed, and the connection closes.
  void Refuse(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      m_stream.close();
      return;
    }
    if (ec == http::error::header_limit)
      return Answer(Api::Error(431, m_parser->tooManyFields
                                        ? "a request has at most " + std::to_string(kMaxFields) + " header fields"
                                        : "a request's head is limited to 64 KiB"),
                    false);
    if (ec == http::error::body_limit) return Answer(Api::Error(413, "request bodies are limited to 1 MiB"), false);
    if (m_parser->unknownCoding)
      return Answer(Api::Error(501, "a body is taken whole (Content-Length) or chunked, and in no other coding"),
                    false);
    if (m_parser->codingAndLength)
      return Answer(Api::Error(400, "a chunked body has no Content-Length beside it"), false);
    Answer(Api::Error(400, "bad request: " + ec.message()), false);
  }

  // Leaves the untrusted room for the trusted one, where there is room;
  // a connection that finds none is answered once and closed.
  void Trust() {
    if (m_trusted) return;
    std::lock_guard lock(m_endpoint.connectionsMutex);
    if (!m_listed || m_endpoint.trusted.size() >= kMaxTrusted) {
      m_keepAlive = false;
      return;
    }
    m_endpoint.untrusted.erase(m_place);
    m_place = m_endpoint.trusted.insert(m_endpoint.trusted.end(), weak_from_this());
    m_trusted = true;
  }

  void Answer(const Response& from, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(from.status), 11);
    for (const auto& [name, value] : from.headers) res->set(name, value);
    res->set(http::field::cache_control, "no-store");
    res->set(http::field::content_type, from.contentType);
    res->body() = from.body;
    res->prepare_payload();
    if (m_parser->request.method == "HEAD") res->body().clear();
    keepAlive = keepAlive && m_keepAlive;
    res->keep_alive(keepAlive);
    // The answer goes out at once when the socket takes it whole, as a small
    // one does; what it does not take is written as the socket drains, within
    // the write deadline. Either way the next request is read after it.
    std::ostringstream text;
    text << *res;
    auto wire = std::make_shared<std::string>(std::move(text).str());
    beast::error_code failed;
    tcp::socket& socket = m_stream.socket();
    socket.non_blocking(true, failed);
    size_t sent = failed ? 0 : socket.write_some(asio::buffer(*wire), failed);
    if (failed && failed != asio::error::would_block && failed != asio::error::try_again) return m_stream.close();
    if (failed) sent = 0;
    if (sent == wire->size()) return keepAlive ? ReadHead() : Linger();
    m_stream.expires_after(kWriteDeadline);
    asio::async_write(m_stream, asio::buffer(*wire) + sent,
                      [self = shared_from_this(), wire, keepAlive](beast::error_code ec, size_t) {
                        if (ec) return self->m_stream.close();
                        if (!keepAlive) return self->Linger();
                        self->ReadHead();
                      });
  }

  // Ends a connection whose answer is out: no more is sent, and what the
  // client still sends (the rest of a body refused) is read and dropped for
  // a moment, so that the close does not reset the connection before the
  // client has read the answer.
  void Linger() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(kLingerDeadline);
    m_lingered = 0;
    Drain();
  }

  // A body refused as too large may still be on its way; the rest of a
  // head refused is not waited for.
  void Drain() {
    size_t most = m_parser->is_header_done() ? kLingerBytes : kMaxHead;
    m_stream.async_read_some(asio::buffer(m_drain), [self = shared_from_this(), most](beast::error_code ec, size_t n) {
      self->m_lingered += n;
      if (ec || self->m_lingered > most) return self->m_stream.close();
      self->Drain();
    });
  }

  // GET /api/log: one event per debug line, "dropped" events for what this
  // client lost, a comment now and then so that a gone client is noticed.
  // The stream's body ends when the connection does.
  void Follow() {
    m_stream.expires_never();
    if (m_endpoint.logClients.fetch_add(1) >= kMaxLogClients) {
      m_endpoint.logClients.fetch_sub(1);
      return Answer(
          Api::Error(503, "at most " + std::to_string(kMaxLogClients) + " clients may follow the log at once"), false);
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
    bool headOnly = m_parser->request.method == "HEAD";
    std::shared_ptr<LogSubscriber> subscriber = headOnly ? nullptr : LogHub::Instance().Subscribe(kLogClientLines);
    std::lock_guard lock(m_endpoint.followersMutex);
    // The threads of followers that have gone are joined as new ones come.
    for (auto it = m_endpoint.followers.begin(); it != m_endpoint.followers.end();) {
      if (!it->ended->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = m_endpoint.followers.erase(it);
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([self = shared_from_this(), subscriber, head, headOnly, ended] {
      self->Stream(subscriber, head + (headOnly ? "" : ": following the debug output\n\n"));
      if (subscriber) LogHub::Instance().Unsubscribe(subscriber);
      self->Close();
      self->m_endpoint.logClients.fetch_sub(1);
      ended->store(true);
    });
    m_endpoint.followers.push_back({std::move(thread), ended});
  }

  void Stream(const std::shared_ptr<LogSubscriber>& subscriber, std::string first) {
    if (!WriteAndWait(std::move(first)) || !subscriber) return;
    int quiet = 0;
    for (;;) {
      uint64_t dropped = 0;
      std::vector<LogLine> lines = subscriber->Take(std::chrono::milliseconds(250), dropped);
      if (lines.empty() && dropped == 0 && subscriber->Closed()) return;
      std::string chunk;
      for (const LogLine& line : lines) chunk += Event(line);
      if (dropped != 0) chunk += "event: dropped\ndata: {\"dropped\":" + std::to_string(dropped) + "}\n\n";
      if (chunk.empty() && ++quiet >= 8) chunk = ": idle\n\n";
      if (chunk.empty()) continue;
      quiet = 0;
      if (!WriteAndWait(std::move(chunk))) return;
    }
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer{kMaxHead};
  std::optional<RequestParser> m_parser;
  Endpoint& m_endpoint;
  std::list<std::weak_ptr<Session>>::iterator m_place;
  bool m_listed = false;   // in one of the rooms (under connectionsMutex)
  bool m_trusted = false;  // in the trusted room
  bool m_keepAlive = true;
  std::array<char, 4096> m_drain;
  size_t m_lingered = 0;
};

void Accept(Endpoint& endpoint);

// Out of descriptors, the connection waits in the backlog: the loop tries
// again after a rest, once some may have been closed.
void AcceptLater(Endpoint& endpoint) {
  auto rest = std::make_shared<asio::steady_timer>(endpoint.acceptor.get_executor(), kAcceptRest);
  rest->async_wait([&endpoint, rest](beast::error_code ec) {
    if (ec || !endpoint.acceptor.is_open()) return;
    Accept(endpoint);
  });
}

void Accept(Endpoint& endpoint) {
  asio::io_context& io = endpoint.io[endpoint.nextIo++ % kIoThreads].io;
  endpoint.acceptor.async_accept(asio::make_strand(io), [&endpoint](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !endpoint.acceptor.is_open()) return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory)
      return AcceptLater(endpoint);
    if (!ec) {
      // Small answers go out at once: without TCP_NODELAY a keep-alive
      // client waits for the peer's delayed acknowledgement on every
      // request.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(std::move(socket), endpoint)->Start();
    }
    Accept(endpoint);
  });
}

std::mutex g_mutex;
Endpoint* g_endpoint = nullptr;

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

// Opens the listening socket. The port is this endpoint's alone: no
// SO_REUSEPORT, with which a second server may listen on the same port and
// the kernel splits the connections between the two; SO_REUSEADDR alone
// only lets a restart take a port whose old connections linger.
bool Listen(tcp::acceptor& acceptor, int port, std::string& error) {
  beast::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (!ec) return true;
  error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
          (ec == asio::error::address_in_use ? std::string("the port is in use") : ec.message());
  return false;
}

// Ends everything of an endpoint, in order: no new connections, the log's
// followers told to end, every connection closed, the answers being worked
// on finished, then the threads.
void Close(Endpoint& endpoint) {
  std::promise<void> closed;
  asio::post(endpoint.acceptor.get_executor(), [&] {
    beast::error_code ignored;
    endpoint.acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  LogHub::Instance().Stop();
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(endpoint.connectionsMutex);
    for (auto* room : {&endpoint.untrusted, &endpoint.trusted})
      for (const std::weak_ptr<Session>& s : *room)
        if (std::shared_ptr<Session> session = s.lock()) open.push_back(std::move(session));
  }
  // Outside the lock, which a session's destructor takes.
  for (const std::shared_ptr<Session>& session : open) session->Close();
  open.clear();
  // A worker in a blocking call returns once its wait is ended.
  endpoint.calls->EndWaits();
  endpoint.workers.join();
  // No worker is left to ask for a save; those asked for are answered
  // now, while the I/O threads still run to send the answers.
  AbandonSaveWaits();
  {
    std::lock_guard lock(endpoint.followersMutex);
    for (Endpoint::Follower& f : endpoint.followers) f.thread.join();
    endpoint.followers.clear();
  }
  for (Endpoint::IoThread& t : endpoint.io) {
    t.running.reset();
    t.io.stop();
    t.thread.join();
  }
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
  std::chrono::milliseconds deadline;
  if (!RequestDeadline(deadline, error)) return ERROR_INVALID_PARAMETER;
  auto endpoint = std::make_unique<Endpoint>();
  if (!Listen(endpoint->acceptor, port, error)) return ERROR_ACCESS_DENIED;
  uint16_t bound = endpoint->acceptor.local_endpoint().port();
  endpoint->requestDeadline = deadline;
  endpoint->api = std::make_unique<Api>(token, bound);
  // Before it serves, the endpoint takes its hold on the servers (one
  // Initialize of Hivegate for its whole session).
  // In a host started with HANDSET_CONTROL the application's own calls
  // share the servers' modules; under handset serve nothing else calls them.
  endpoint->calls = std::make_unique<Calls>(fromEnvironment ? Calls::Modules::Shared : Calls::Modules::Own);
  endpoint->api->SetCall(endpoint->calls->Function());
  endpoint->fromEnvironment = fromEnvironment;
  LogHub::Instance().Start();
  Accept(*endpoint);
  for (Endpoint::IoThread& t : endpoint->io) t.thread = std::thread([&t] { t.io.run(); });
  endpoint->url = "http://127.0.0.1:" + std::to_string(bound) + "/?token=" + token;
  url = endpoint->url;
  g_endpoint = endpoint.release();
  return ERROR_SUCCESS;
}

void Stop(bool onlyFromEnvironment) {
  std::lock_guard lock(g_mutex);
  if (g_endpoint == nullptr || (onlyFromEnvironment && !g_endpoint->fromEnvironment)) return;
  Close(*g_endpoint);
  // It releases its hold on the servers only once nothing is served.
  g_endpoint->calls.reset();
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
  // The buffer takes the URL, or the reason when there is none.
  return handset::CatchCode(url, url_size, [&]() -> uint32_t {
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
  });
}

extern "C" void handset_serve_stop(void) {
  handset::CatchVoid([&]() { handset::control::Stop(false); });
}

// The library's start and stop: the handset, then the endpoint that
// HANDSET_CONTROL asks for; at the stop the endpoint closes first, outside
// the handset's lock, since its threads may be inside the C API.
extern "C" uint32_t handset_start(const char* profile_path, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    uint32_t rc = handset::StartHandset(profile_path, error, error_size);
    if (rc != ERROR_SUCCESS) return rc;
    // An endpoint asked for but not opened fails the start: the host was
    // meant to be reachable. A start that fails leaves no handset running,
    // whatever made it fail.
    std::string problem;
    try {
      rc = handset::control::StartFromEnvironment(profile_path, problem);
    } catch (...) {
      handset::StopHandset();
      throw;
    }
    if (rc != ERROR_SUCCESS) {
      handset::StopHandset();
      handset::SetStartError(error, error_size, problem);
    }
    return rc;
  });
}

extern "C" void handset_stop(void) {
  handset::CatchVoid([&]() {
    // A recording ends with the handset it records.
    uint64_t events = 0;
    std::string path, ignored;
    handset::control::recorder::Stop(events, path, ignored);
    handset::control::Stop(true);
    handset::StopHandset();
  });
}
