// HTTP written byte for byte on a plain loopback connection, for tests that
// send what no client library would (two Hosts, a head that never ends, a
// byte at a time) or that must not depend on one.
#ifndef TESTSUPPORT_RAW_HTTP_H
#define TESTSUPPORT_RAW_HTTP_H

#include <string>

namespace testsupport {

// One connection to 127.0.0.1:PORT, its requests written as given.
class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Open() const { return m_fd >= 0; }
  // False once the peer has closed its side (the write fails).
  bool Send(const std::string& text);
  // Everything until the peer closes the connection, or until an answer
  // with a Content-Length is whole; waits at most the suite's limit.
  std::string Read();
  // True when the peer closed the connection within the suite's limit.
  bool ClosedByPeer();

 private:
  int m_fd = -1;
};

// The status of an answer ("HTTP/1.1 200 OK..."), -1 when it is none.
int StatusOf(const std::string& answer);
// What follows an answer's head.
std::string BodyOf(const std::string& answer);

}  // namespace testsupport

#endif  // TESTSUPPORT_RAW_HTTP_H
