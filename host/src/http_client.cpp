// The console's HTTP; see http_client.h. Each step is an asynchronous
// operation run to its end on a private I/O context, so that the stream's
// deadline applies to it.
#include "http_client.h"

// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <limits>

namespace host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers of any length are read. (Boost 1.74 compares a length with an
// empty limit as greater, so "no limit" is the largest one.)
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A system error in the words of the command: lower case, as strerror says
// it.
std::string Words(const beast::error_code& ec) {
  std::string text = ec.category() == asio::error::get_system_category() ? std::strerror(ec.value()) : ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

struct HttpClient::Impl {
  std::string host;
  int port;
  Timeouts timeouts;
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  bool connected = false;

  std::string Where() const { return host + ":" + std::to_string(port); }

  // Runs one operation that calls `done` with its error code.
  template <typename Start>
  beast::error_code Run(Start start) {
    beast::error_code result;
    io.restart();
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    io.run();
    return result;
  }

  bool Connect(std::string& failure) {
    if (connected) return true;
    beast::error_code ec;
    tcp::resolver resolver(io);
    tcp::resolver::results_type found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) {
      failure = "cannot reach " + Where() + ": the host cannot be found (" + ec.message() + ")";
      return false;
    }
    stream.expires_after(timeouts.connect);
    ec = Run([&](auto done) { stream.async_connect(found, done); });
    if (ec) {
      failure = "cannot reach " + Where() + ": " + (ec == beast::error::timeout ? std::string("timed out") : Words(ec));
      Close();
      return false;
    }
    beast::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);
    connected = true;
    return true;
  }

  void Close() {
    beast::error_code ignored;
    stream.socket().close(ignored);
    buffer.clear();
    connected = false;
  }

  bool Write(http::request<http::string_body>& request, std::string& failure) {
    stream.expires_after(timeouts.write);
    beast::error_code ec = Run([&](auto done) { http::async_write(stream, request, done); });
    if (!ec) return true;
    failure = ec == beast::error::timeout
                  ? "the endpoint at " + Where() + " took no request within " + std::to_string(timeouts.write.count()) +
                        " seconds"
                  : "the endpoint closed the connection (" + Where() + ") before the request was sent";
    Close();
    return false;
  }

  // A read's failure in words: one that ran out its time got no answer;
  // any other, the endpoint hung up.
  std::string ReadFailure(const beast::error_code& ec) const {
    if (ec == beast::error::timeout)
      return "the endpoint at " + Where() + " gave no answer within " + std::to_string(timeouts.read.count()) +
             " seconds";
    return "the endpoint closed the connection (" + Where() + ") without an answer";
  }

  http::request<http::string_body> Request(const std::string& method, const std::string& target,
                                           const Headers& headers) {
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, Where());
    for (const auto& [name, value] : headers) request.set(name, value);
    return request;
  }
};

HttpClient::HttpClient(std::string host, int port, Timeouts timeouts) : m_impl(std::make_unique<Impl>()) {
  m_impl->host = std::move(host);
  m_impl->port = port;
  m_impl->timeouts = timeouts;
}

HttpClient::~HttpClient() = default;

bool HttpClient::Send(const std::string& method, const std::string& target, const Headers& headers,
                      const std::string* body, const std::string& contentType, int& status, std::string& answer,
                      std::string& failure) {
  Impl& c = *m_impl;
  // A kept connection the endpoint has since closed fails at once; the
  // request then goes once more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = c.connected;
    if (!c.Connect(failure)) return false;
    http::request<http::string_body> request = c.Request(method, target, headers);
    if (body != nullptr) {
      request.set(http::field::content_type, contentType);
      request.body() = *body;
    }
    request.prepare_payload();
    if (!c.Write(request, failure)) {
      if (reused) continue;
      return false;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kNoLimit);
    c.stream.expires_after(c.timeouts.read);
    beast::error_code ec = c.Run([&](auto done) { http::async_read(c.stream, c.buffer, parser, done); });
    if (ec) {
      bool nothing = !parser.got_some();
      failure = c.ReadFailure(ec);
      c.Close();
      if (reused && nothing && ec != beast::error::timeout) continue;
      return false;
    }
    status = parser.get().result_int();
    answer = std::move(parser.get().body());
    if (!parser.keep_alive()) c.Close();
    return true;
  }
  return false;
}

bool HttpClient::Stream(const std::string& target, const Headers& headers, const std::function<void(int)>& head,
                        const std::function<void(const char*, size_t)>& piece, std::string& failure) {
  Impl& c = *m_impl;
  if (!c.Connect(failure)) return false;
  http::request<http::string_body> request = c.Request("GET", target, headers);
  request.prepare_payload();
  if (!c.Write(request, failure)) return false;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(kNoLimit);
  c.stream.expires_after(c.timeouts.read);
  beast::error_code ec = c.Run([&](auto done) { http::async_read_header(c.stream, c.buffer, parser, done); });
  if (ec) {
    failure = c.ReadFailure(ec);
    c.Close();
    return false;
  }
  head(parser.get().result_int());
  char data[16 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = data;
    parser.get().body().size = sizeof(data);
    c.stream.expires_after(c.timeouts.read);
    // What has come, not a full buffer: a line of the log is shown as it
    // comes.
    ec = c.Run([&](auto done) { http::async_read_some(c.stream, c.buffer, parser, done); });
    if (ec == http::error::need_buffer) ec = {};
    size_t got = sizeof(data) - parser.get().body().size;
    if (got != 0) piece(data, got);
    if (ec == http::error::end_of_stream || ec == asio::error::eof) break;
    if (ec) {
      failure =
          ec == beast::error::timeout ? c.ReadFailure(ec) : "the endpoint closed the connection (" + c.Where() + ")";
      c.Close();
      return false;
    }
  }
  c.Close();
  return true;
}

std::string HttpClient::Escape(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '_' || ch == '.' || ch == '~';
    if (plain) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(digits[ch >> 4]);
      out.push_back(digits[ch & 15]);
    }
  }
  return out;
}

}  // namespace host
