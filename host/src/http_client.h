// The console's side of HTTP: one request at a time to the control endpoint
// on one connection, each step (connect, send, every read) with a deadline
// of its own, and a failure said in words. Boost.Beast, as the endpoint.
#ifndef HOST_HTTP_CLIENT_H
#define HOST_HTTP_CLIENT_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

class HttpClient {
 public:
  struct Timeouts {
    std::chrono::seconds connect, read, write;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  HttpClient(std::string host, int port, Timeouts timeouts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its whole answer. False with `failure` set
  // (in words: "cannot reach 127.0.0.1:PORT: connection refused") when no
  // answer came.
  bool Send(const std::string& method, const std::string& target, const Headers& headers, const std::string* body,
            const std::string& contentType, int& status, std::string& answer, std::string& failure);

  // Sends a GET and hands over the answer's status once its head is in,
  // then each piece of its body as it comes, until the body or the
  // connection ends. False with `failure` when it ended otherwise.
  bool Stream(const std::string& target, const Headers& headers, const std::function<void(int status)>& head,
              const std::function<void(const char* data, size_t size)>& piece, std::string& failure);

  // Text for a query: every byte but the unreserved ones as %XX.
  static std::string Escape(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace host

#endif  // HOST_HTTP_CLIENT_H
