// Plain HTTP on a loopback connection; see raw_http.h.
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace testsupport {

// Holds one blocking IPv4 socket to the loopback address, writes the test's bytes to it unchanged
// and gathers the answer as one string for StatusOf and BodyOf to take apart. A refused connection
// leaves m_fd at -1, so check Open before sending. A poll stands before each recv, so a silent
// peer cannot block the test.
Connection::Connection(int port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

Connection::~Connection() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Connection::Send(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail here instead of ending the test program
    // with SIGPIPE.
    ssize_t n = ::send(m_fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Connection::Read() {
  std::string in;
  char buffer[8192];
  for (;;) {
    pollfd p = {m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitLimitMs)) != 1) return in;
    ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return in;
    in.append(buffer, static_cast<size_t>(n));
    size_t head = in.find("\r\n\r\n");
    size_t length = in.find("Content-Length: ");
    // Whole once the blank line's 4 bytes and the body are in: head at 40 with a length of 5 needs
    // 49 bytes.
    if (head != std::string::npos && length != std::string::npos && length < head &&
        in.size() >= head + 4 + std::stoul(in.substr(length + 16)))
      return in;
  }
}

bool Connection::ClosedByPeer() {
  char buffer[4096];
  for (;;) {
    pollfd p = {m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWaitLimitMs)) != 1) return false;
    if (::recv(m_fd, buffer, sizeof(buffer), 0) <= 0) return true;
  }
}

int StatusOf(const std::string& answer) {
  // The version and its space fill 9 characters, so three digits need 12.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

std::string BodyOf(const std::string& answer) {
  size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? "" : answer.substr(head + 4);
}

}  // namespace testsupport
