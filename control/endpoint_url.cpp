// The one rule for an endpoint's URL, for every client that sends it the
// token (the console and the Python package): http to the loopback address
// or localhost, a port from 1 to 65535 and exactly one token of the
// characters a token has, so that the token never leaves this machine and
// nothing of the URL can reach a request's head beyond its place.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "handset.h"
#include "handset_running.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsTokenChar(char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// A part of the URL (never its query, which holds the token), shortened
// and with its control characters shown, for a message.
std::string Shown(const std::string& part) {
  std::string out;
  for (char c : part.substr(0, 80)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return "'" + out + (part.size() > 80 ? "...'" : "'");
}

bool Refuse(std::string& error, const std::string& text) {
  error = text;
  return false;
}

bool Parse(const std::string& url, std::string& host, uint32_t& port, std::string& token, std::string& error) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0)
    return Refuse(error, "not a handset endpoint's URL (http://127.0.0.1:PORT/?token=...): it begins " +
                             Shown(url.substr(0, std::min(url.find_first_of("?#"), scheme.size()))));
  std::string rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string tail = end == std::string::npos ? "" : rest.substr(end);
  size_t colon = authority.rfind(':');
  std::string name = authority.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost")
    return Refuse(error, "the URL's host " + Shown(name) +
                             " is not 127.0.0.1 or localhost: the token is sent to this machine only");
  if (colon == std::string::npos || colon + 1 == authority.size())
    return Refuse(error, "the URL needs a port: http://127.0.0.1:PORT/?token=...");
  std::string digits = authority.substr(colon + 1);
  uint32_t value = 0;
  for (char c : digits) {
    if (!IsDigit(c) || (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      value = 0;
      break;
    }
  }
  if (value == 0) return Refuse(error, "the URL's port " + Shown(digits) + " is not a port (a number from 1 to 65535)");
  size_t query = tail.find('?');
  std::string found;
  int tokens = 0;
  if (query != std::string::npos) {
    std::string params = tail.substr(query + 1);
    params = params.substr(0, params.find('#'));
    size_t at = 0;
    while (at <= params.size()) {
      size_t amp = params.find('&', at);
      std::string part = params.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (part.rfind("token=", 0) == 0) {
        ++tokens;
        found = part.substr(6);
      }
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
  }
  if (tokens != 1) return Refuse(error, "the URL needs its one token (?token=...)");
  bool tokenOk = !found.empty();
  for (char c : found) tokenOk = tokenOk && IsTokenChar(c);
  if (!tokenOk) return Refuse(error, "the URL's token is empty or has a character no token has");
  host = name;
  port = value;
  token = found;
  return true;
}

bool Copy(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || text.size() + 1 > size) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

extern "C" uint32_t handset_parse_url(const char* url, char* host, size_t host_size, uint32_t* port, char* token,
                                      size_t token_size, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size, [&]() -> uint32_t {
    std::string h, t, problem;
    uint32_t p = 0;
    uint32_t rc = HANDSET_OK;
    if (url == nullptr) {
      problem = "no URL given";
      rc = HANDSET_ERR_INVALID_PARAMETER;
    } else if (!Parse(url, h, p, t, problem)) {
      rc = HANDSET_ERR_INVALID_PARAMETER;
    } else if (port == nullptr || !Copy(h, host, host_size) || !Copy(t, token, token_size)) {
      problem = "the buffers are too small for the URL's host and token";
      rc = HANDSET_ERR_INSUFFICIENT_BUFFER;
    } else {
      *port = p;
    }
    if (rc != HANDSET_OK && error != nullptr && error_size != 0)
      std::snprintf(error, error_size, "%s", problem.c_str());
    return rc;
  });
}
