// The endpoint's access checks: one Host naming it, an Origin (if any) of
// its own, and the token, compared in constant time; and the random source
// tokens and nonces come from.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "api.h"
#include "ceplatform_fd.h"
#include "request.h"

namespace handset::control {

bool RandomBytes(void* buffer, size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == size) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ceplat::ReadFully(fd, out + done, size - done);
  ::close(fd);
  return n >= 0 && done + static_cast<size_t>(n) == size;
}

std::string MakeToken() {
  unsigned char raw[32];
  if (!RandomBytes(raw, sizeof(raw))) return {};
  return Hex(raw, sizeof(raw));
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::optional<Response> Api::Refuse(const Request& request) const {
  if (request.hostCount > 1) return Error(400, "a request names one Host");
  // Only the loopback address or localhost with this port: a page served
  // from a name that was made to point here (DNS rebinding) is refused.
  std::string port = std::to_string(m_port);
  std::string host = request.host ? Lower(*request.host) : std::string();
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return Error(403, "requests must name 127.0.0.1:" + port + " or localhost:" + port + " as their Host");
  // A page of another origin that has learnt the token is refused too; the
  // panel's own requests, and clients that are no page, pass.
  if (request.origin) {
    std::string origin = Lower(*request.origin);
    if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port)
      return Error(403, "requests from another origin are refused");
  }
  std::optional<std::string> token;
  if (request.authorization) {
    const std::string& auth = *request.authorization;
    if (auth.size() > 7 && Lower(auth.substr(0, 7)) == "bearer ") token = auth.substr(7);
  }
  if (!token) token = QueryValue(request, "token");
  if (!token || !SameSecret(*token, m_token)) {
    Response r = Error(401, "a valid token is needed (?token= or Authorization: Bearer)");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  return std::nullopt;
}

}  // namespace handset::control
