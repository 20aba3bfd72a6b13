// The control endpoint under load, side by side with a minimal server of
// the same library in the same run: keep-alive requests per second at 1, 4
// and 16 clients; a normal client's latency while 100 slow clients dribble
// their heads and 500 idle ones are open; the resident memory a flood of
// request headers leaves behind. Loopback only, every loop bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
// Boost 1.74's Asio uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "handset.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The smallest keep-alive server Beast makes: every request answered with
// the same JSON, TCP_NODELAY, two I/O threads.
class MinimalServer {
 public:
  // Port 0 lets the system pick a free port, which Port() then reads back from the acceptor.
  MinimalServer() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    // The first accept must be queued before the threads start, because run() returns at once when
    // the io_context has no work.
    Accept();
    for (int i = 0; i < 2; ++i) m_threads.emplace_back([this] { m_io.run(); });
  }
  ~MinimalServer() {
    // stop() makes both run() calls return even with accepts and reads still pending, so the joins
    // can finish. The threads must be joined here, since destroying a joinable std::thread
    // terminates the program.
    m_io.stop();
    for (std::thread& t : m_threads) t.join();
  }
  int Port() const { return m_acceptor.local_endpoint().port(); }

 private:
  // One connection, alternating between Read and Write, so at most one operation is in flight on
  // the stream. Each pending handler holds a shared_ptr to the session. When an error ends the
  // chain, the last handler lets go and the session is destroyed, closing its socket.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    void Read() {
      // Clears the previous request's fields and body before the next parse. The buffer is kept,
      // because it may already hold bytes read past the last request.
      request = {};
      http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->Write();
      });
    }
    void Write() {
      response = http::response<http::string_body>(http::status::ok, 11);
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"ok":true})";
      response.keep_alive(request.keep_alive());
      // Sets Content-Length from the body, 11 bytes here, which ReadAnswer needs to find where the
      // answer ends.
      response.prepare_payload();
      // The response is a member because async_write only refers to it, and it must live until the
      // handler runs.
      http::async_write(stream, response, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->Read();
      });
    }
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void Accept() {
    // The strand becomes the new socket's executor, so one session's handlers never run at the
    // same time although two threads serve the io_context.
    m_acceptor.async_accept(asio::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->Read();
      Accept();
    });
  }

  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::vector<std::thread> m_threads;
};

// Opens a blocking loopback connection and returns its descriptor, which the caller must close, or
// -1 when the connection fails.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the whole benchmark.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one answer with a Content-Length; false when the connection ended.
bool ReadAnswer(int fd, std::string& pending) {
  char buffer[16384];
  for (;;) {
    // Bytes left over from an earlier call are tried before the socket is read. With the blank
    // line at offset 80 and a length of 11, the answer takes 80 + 4 + 11 = 95 bytes; anything
    // beyond stays in pending for the next call, so a connection must keep the same string
    // throughout.
    size_t head = pending.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t at = pending.find("Content-Length: ");
      if (at == std::string::npos) at = pending.find("content-length: ");
      // The name with its colon and space is 16 characters long. A match after the head belongs to
      // the body and is ignored, and an answer without the field counts as having no body.
      size_t length = at != std::string::npos && at < head ? std::stoul(pending.substr(at + 16)) : 0;
      if (pending.size() >= head + 4 + length) {
        pending.erase(0, head + 4 + length);
        return true;
      }
    }
    pollfd p = {fd, POLLIN, 0};
    // Waits at most 10 seconds for more bytes, so a silent server ends the loop as a failure and
    // not as a hang.
    if (::poll(&p, 1, 10000) != 1) return false;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

// An empty token leaves out the Authorization line, as for the minimal server.
std::string Get(const std::string& path, int port, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (token.empty() ? "" : "\r\nAuthorization: Bearer " + token) + "\r\n\r\n";
}

// Keep-alive requests per second over `clients` connections for `seconds`.
double RequestsPerSecond(int port, const std::string& request, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      int fd = Connect(port);
      std::string pending;
      // Counted locally and added once at the end, so the clients don't contend for one atomic on
      // every request.
      long mine = 0;
      while (fd >= 0 && !stop && SendAll(fd, request) && ReadAnswer(fd, pending)) ++mine;
      if (fd >= 0) ::close(fd);
      done += mine;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  // The time is taken after the joins, so requests still finishing after stop count with the time
  // they took.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Milliseconds of `count` requests, each on a new connection, sorted.
std::vector<double> Latencies(int port, const std::string& request, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    int fd = Connect(port);
    std::string pending;
    bool ok = fd >= 0 && SendAll(fd, request) && ReadAnswer(fd, pending);
    if (fd >= 0) ::close(fd);
    // The time covers connecting, sending, reading and closing. A failed request is entered as 1e9
    // ms, so it sorts to the end and raises the high percentiles where dropping it would hide it.
    out.push_back(ok ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : 1e9);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Finds the line that starts with the field, colon included, and returns its number; stol skips
// the blanks before it and stops at the unit. Returns -1 when no line matches.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace

int main() {
  char error[256] = "";
  if (handset_start(nullptr, error, sizeof(error)) != 0) {
    std::fprintf(stderr, "endpoint_bench: %s\n", error);
    return 1;
  }
  char url[256] = "";
  if (handset_serve("127.0.0.1:0", url, sizeof(url)) != 0) {
    std::fprintf(stderr, "endpoint_bench: %s\n", url);
    return 1;
  }
  std::string u = url;
  size_t colon = u.find(':', 7), slash = u.find('/', colon);
  int port = std::stoi(u.substr(colon + 1, slash - colon - 1));
  std::string token = u.substr(u.find("token=") + 6);
  MinimalServer minimal;
  std::printf("endpoint_bench: %u cores, load average %.2f at the start\n", std::thread::hardware_concurrency(),
              LoadAverage());

  // Keep-alive throughput, each figure beside the minimal server's, in
  // turns so that both see the same machine.
  // GET /api/methods is the cheapest route that answers 200; /api/state
  // reads the whole handset.
  for (const char* path : {"/api/methods", "/api/state"}) {
    std::printf("\nkeep-alive requests per second, GET %s (the minimal server answers a fixed JSON)\n", path);
    std::printf("  %-8s %14s %14s %8s\n", "clients", "endpoint", "minimal", "ratio");
    for (int clients : {1, 4, 16}) {
      double e = 0, m = 0;
      for (int round = 0; round < 3; ++round) {
        e += RequestsPerSecond(port, Get(path, port, token), clients, 0.5);
        m += RequestsPerSecond(minimal.Port(), Get("/", minimal.Port(), ""), clients, 0.5);
      }
      // Both sums cover three rounds, so e / m equals the ratio of the two averages.
      std::printf("  %-8d %14.0f %14.0f %8.2f\n", clients, e / 3, m / 3, e / m);
    }
  }

  // A normal client's latency, alone and then beside 100 slow clients and
  // 500 idle ones.
  std::string state = Get("/api/state", port, token);
  // Measured before the slow and idle connections are opened, as the baseline.
  std::vector<double> quiet = Latencies(port, state, 200);
  std::vector<int> slow, idle;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(Connect(port));
    // The head lacks its closing blank line, and the X bytes sent later only lengthen an
    // unfinished field, so the request never completes.
    SendAll(slow.back(), "GET /api/state HTTP/1.1\r\n");
  }
  for (int i = 0; i < 500; ++i) idle.push_back(Connect(port));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      // The result is ignored, since the endpoint may close a slow connection at any time. Each
      // one gets about 10 bytes a second.
      for (int fd : slow) SendAll(fd, "X");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> attacked = Latencies(port, state, 200);
  stop = true;
  // The trickle thread must have ended before the descriptors are closed, or it could write to a
  // closed or reused one.
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
  // Takes a sorted, non-empty list. For 200 values p50 is index 99 and p99 is index 197, the third
  // largest, so three failed requests are enough to show as 1e9 in p99.
  auto pct = [](const std::vector<double>& v, double p) { return v[static_cast<size_t>(p * (v.size() - 1))]; };
  std::printf("\na normal client's request on a new connection, ms (200 requests)\n");
  std::printf("  alone:                          p50 %.3f  p99 %.3f\n", pct(quiet, 0.5), pct(quiet, 0.99));
  std::printf("  beside 100 slow and 500 idle:   p50 %.3f  p99 %.3f\n", pct(attacked, 0.5), pct(attacked, 0.99));

  // Header floods without the token: four connections each trying to send
  // 250 MB of header fields. The peak resident memory is measured from
  // just before.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs has reset the peak, VmHWM, to the current resident size, so the peak
  // read later leaves out the earlier measurements. Both figures are for this whole process,
  // flooding threads included.
  long before = StatusKb("VmRSS:");
  std::vector<std::thread> floods;
  std::atomic<long long> sent{0};
  for (int i = 0; i < 4; ++i) {
    floods.emplace_back([&] {
      int fd = Connect(port);
      // Each field is 9 + 1000 + 2 = 1011 bytes, and no blank line ever ends the head. A
      // connection that is never refused stops after 247280 fields, just past 250 MB.
      std::string field = "X-Flood: " + std::string(1000, 'f') + "\r\n";
      long long mine = 0;
      if (SendAll(fd, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"))
        while (mine < 250LL * 1000 * 1000 && SendAll(fd, field)) mine += static_cast<long long>(field.size());
      ::close(fd);
      // Counts whole fields the socket accepted, which can be more than the endpoint read.
      sent += mine;
    });
  }
  for (std::thread& t : floods) t.join();
  long peak = StatusKb("VmHWM:"), after = StatusKb("VmRSS:");
  std::printf("\nheader flood (4 connections, up to 250 MB of fields each, no token)\n");
  std::printf("  sent before the endpoint closed them: %lld bytes in all\n", sent.load());
  std::printf("  resident memory: %ld KiB before, peak %ld KiB, %ld KiB after (goal: under 64 MiB)\n", before, peak,
              after);
  std::printf("\nload average %.2f at the end\n", LoadAverage());
  handset_serve_stop();
  handset_stop();
  return 0;
}
