// "handset ctl URL VERB ...": the console of a running handset's control
// endpoint (handset serve, or any host started with HANDSET_CONTROL). Built
// with the control endpoint only (serve_unavailable.cpp otherwise).
//
// Exit status: 0 when the endpoint did what was asked (a call was made,
// whatever its HRESULT), 1 when the endpoint could not be reached or refused
// or failed the request, 2 for a usage error, here or as the endpoint judged
// the request (a bad argument, an unknown value or device).
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "report.h"
#include "server_calls.h"
#include "verbs.h"

namespace host {

using nlohmann::json;

const char kCtlHelp[] =
    "usage: handset ctl URL VERB [args...]\n\n"
    "Drives a running handset through its control endpoint; URL is the one 'handset serve'\n"
    "prints (or a host started with HANDSET_CONTROL writes on standard error).\n\n"
    "verbs:\n"
    "  state                            the handset's state as JSON\n"
    "  slide out|in                     slide the hardware keyboard\n"
    "  remove DEV, restore DEV          take a device away or bring it back (ZVU0:, KBD1:,\n"
    "                                   '\\ZVR0:', '\\ZVV0:')\n"
    "  get ROOT KEY NAME                print a registry value\n"
    "  set [--string] ROOT KEY NAME VALUE\n"
    "                                   set a value: a number (decimal or 0x) sets a dword,\n"
    "                                   other text (or any, with --string) a string\n"
    "  call SERVER METHOD [ARGS...]     call a method of quillonlink or hivegate in the\n"
    "                                   handset's process, as 'handset SERVER METHOD' does\n"
    "  log                              follow the debug output until interrupted\n\n"
    "Exit status: 0 when done (a call was made, whatever its HRESULT), 1 when the endpoint\n"
    "could not be reached or failed the request, 2 for a usage error.\n";

namespace {

struct Target {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string token;
};

bool ParseUrl(const std::string& url, Target& target, std::string& error) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) {
    error = "the URL must start with http:// (as handset serve prints it)";
    return false;
  }
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || colon + 1 == authority.size() ||
      authority.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    error = "the URL needs a port: http://127.0.0.1:PORT/?token=...";
    return false;
  }
  target.host = authority.substr(0, colon);
  target.port = std::stoi(authority.substr(colon + 1));
  size_t at = tail.find("token=");
  if (at == std::string::npos || (at > 0 && tail[at - 1] != '?' && tail[at - 1] != '&')) {
    error = "the URL needs its token (?token=...)";
    return false;
  }
  std::string token = tail.substr(at + 6);
  token = token.substr(0, token.find('&'));
  if (token.empty()) {
    error = "the URL's token is empty";
    return false;
  }
  target.token = token;
  return true;
}

class Console {
 public:
  Console(const Target& target, Report& report)
      : m_target(target), m_report(report), m_client(target.host, target.port) {
    m_client.set_connection_timeout(5);
    m_client.set_read_timeout(60);
    m_client.set_write_timeout(10);
  }

  // Sends a request; returns the exit status and leaves the answer's JSON in
  // `answer` on success.
  int Send(const std::string& method, const std::string& path, const json* body, json& answer) {
    httplib::Headers headers = Headers();
    std::string text = body ? body->dump() : "";
    httplib::Result result = method == "GET"    ? m_client.Get(path, headers)
                             : method == "POST" ? m_client.Post(path, headers, text, "application/json")
                                                : m_client.Put(path, headers, text, "application/json");
    if (!result) {
      m_report.Error("cannot reach the handset at " + m_target.host + ":" + std::to_string(m_target.port) + " (" +
                     httplib::to_string(result.error()) + ")");
      return 1;
    }
    answer = json::parse(result->body, nullptr, false);
    if (result->status == 200 && !answer.is_discarded()) return 0;
    std::string message = !answer.is_discarded() && answer.contains("error") && answer["error"].is_string()
                              ? answer["error"].get<std::string>()
                              : "HTTP " + std::to_string(result->status);
    m_report.Error(message);
    int status = result->status;
    return status == 400 || status == 404 || status == 405 || status == 413 ? 2 : 1;
  }

  // Follows GET /api/log, printing each line, until the stream ends.
  int Follow() {
    std::string pending;
    // Once the stream's headers are in, the endpoint has subscribed this
    // console: every line written from then on reaches it.
    auto following = [](const httplib::Response& response) {
      if (response.status == 200) std::cerr << "handset: following the debug output; Ctrl-C ends" << std::endl;
      return true;
    };
    auto result = m_client.Get("/api/log", Headers(), following, [&](const char* data, size_t size) {
      pending.append(data, size);
      size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        PrintEvent(pending.substr(0, end));
        pending.erase(0, end + 2);
      }
      return true;
    });
    if (!result) {
      m_report.Error("the log stream ended (" + httplib::to_string(result.error()) + ")");
      return 1;
    }
    if (result->status != 200) {
      json answer = json::parse(result->body, nullptr, false);
      m_report.Error(!answer.is_discarded() && answer.contains("error") ? answer["error"].get<std::string>()
                                                                        : "HTTP " + std::to_string(result->status));
      return 1;
    }
    std::cerr << "handset: the handset closed the log stream" << std::endl;
    return 0;
  }

 private:
  httplib::Headers Headers() const {
    return {{"Authorization", "Bearer " + m_target.token},
            {"Host", m_target.host + ":" + std::to_string(m_target.port)}};
  }

  static void PrintEvent(const std::string& block) {
    std::string event = "message", data;
    size_t pos = 0;
    while (pos < block.size()) {
      size_t nl = block.find('\n', pos);
      std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? block.size() : nl + 1;
      if (line.rfind("event: ", 0) == 0) event = line.substr(7);
      else if (line.rfind("data: ", 0) == 0) data += line.substr(6);
    }
    if (data.empty()) return;
    json d = json::parse(data, nullptr, false);
    if (d.is_discarded()) return;
    if (event == "dropped") {
      std::cout << "handset: " << d.value("dropped", 0) << " lines lost (the console fell behind)" << std::endl;
      return;
    }
    double ms = d.value("time", 0.0);
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    char when[32];
    std::snprintf(when, sizeof(when), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(static_cast<long long>(ms) % 1000));
    std::cout << when << " [" << d.value("server", std::string("other")) << " " << d.value("thread", 0) << "] "
              << d.value("text", std::string()) << std::endl;
  }

  Target m_target;
  Report& m_report;
  httplib::Client m_client;
};

// A value written as a number sets a dword: decimal digits, or 0x and
// hexadecimal digits. Any other text is a string.
bool LooksNumeric(const std::string& text) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t first = hex ? 2 : 0;
  return text.size() > first &&
         text.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789", first) == std::string::npos;
}

// The endpoint's answer to a call, printed as the command prints its own.
void PrintCall(const json& r, Report& report) {
  if (r.contains("initialize")) report.Call(server_calls::FromJsonValue(r["initialize"]));
  report.Call(server_calls::FromJsonValue(r));
  if (r.contains("uninitialize")) report.Call(server_calls::FromJsonValue(r["uninitialize"]));
}

}  // namespace

int RunCtl(const Invocation& invocation, Report& report) {
  const std::vector<std::string>& args = invocation.args;
  auto usage = [&](const std::string& message) {
    report.Error(message + " (handset ctl --help)");
    return 2;
  };
  if (args.size() < 2) return usage("ctl needs the endpoint's URL and a verb");
  Target target;
  std::string error;
  if (!ParseUrl(args[0], target, error)) return usage(error);
  const std::string& verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  Console console(target, report);
  json answer;
  auto needs = [&](size_t n, const char* form) { return rest.size() == n ? 0 : usage(std::string("usage: ") + form); };

  if (verb == "state") {
    if (int u = needs(0, "ctl URL state")) return u;
    int status = console.Send("GET", "/api/state", nullptr, answer);
    if (status == 0) report.Line(answer.dump(2));
    return status;
  }
  if (verb == "slide") {
    if (rest.size() != 1 || (rest[0] != "out" && rest[0] != "in")) return usage("usage: ctl URL slide out|in");
    json body = {{"out", rest[0] == "out"}};
    int status = console.Send("POST", "/api/keyboard", &body, answer);
    if (status == 0) report.Say("keyboard slid " + rest[0]);
    return status;
  }
  if (verb == "remove" || verb == "restore") {
    if (int u = needs(1, "ctl URL remove|restore DEV")) return u;
    json body = {{"name", rest[0]}};
    int status = console.Send("POST", "/api/devices/" + verb, &body, answer);
    if (status == 0) report.Say(rest[0] + (verb == "remove" ? " taken away" : " brought back"));
    return status;
  }
  if (verb == "get") {
    if (int u = needs(3, "ctl URL get ROOT KEY NAME")) return u;
    httplib::Params params = {{"root", rest[0]}, {"key", rest[1]}, {"name", rest[2]}};
    std::string path = "/api/registry/value?" + httplib::detail::params_to_query_str(params);
    int status = console.Send("GET", path, nullptr, answer);
    if (status != 0) return status;
    report.Line(answer.contains("dword") ? std::to_string(answer["dword"].get<uint32_t>())
                                         : answer.value("string", std::string()));
    return 0;
  }
  if (verb == "set") {
    bool forceString = !rest.empty() && rest[0] == "--string";
    if (forceString) rest.erase(rest.begin());
    if (rest.size() != 4) return usage("usage: ctl URL set [--string] ROOT KEY NAME VALUE");
    json body = {{"root", rest[0]}, {"key", rest[1]}, {"name", rest[2]}};
    if (!forceString && LooksNumeric(rest[3])) {
      // Read as the command reads every number: a leading zero is no octal
      // mark, and a number beyond 32 bits is refused, not cut or kept as text.
      try {
        body["dword"] = server_calls::ParseDword(rest[3], "VALUE");
      } catch (const server_calls::CallError& e) {
        return usage(e.what());
      }
    } else {
      body["string"] = rest[3];
    }
    int status = console.Send("PUT", "/api/registry/value", &body, answer);
    if (status != 0) return status;
    report.Line(answer.value("root", std::string()) + "\\" + answer.value("key", std::string()) + " " +
                answer.value("name", std::string()) + " = " +
                (answer.contains("dword") ? std::to_string(answer["dword"].get<uint32_t>())
                                          : json(answer.value("string", std::string())).dump()));
    return 0;
  }
  if (verb == "call") {
    if (rest.size() < 2) return usage("usage: ctl URL call SERVER METHOD [ARGS...]");
    json body = {
        {"server", rest[0]}, {"method", rest[1]}, {"args", std::vector<std::string>(rest.begin() + 2, rest.end())}};
    int status = console.Send("POST", "/api/call", &body, answer);
    if (status == 0) PrintCall(answer, report);
    return status;
  }
  if (verb == "log") {
    if (int u = needs(0, "ctl URL log")) return u;
    // Interrupting the console ends it; the handset goes on.
    struct sigaction action = {};
    action.sa_handler = [](int) { std::_Exit(0); };
    sigaction(SIGINT, &action, nullptr);
    return console.Follow();
  }
  return usage("unknown ctl verb '" + verb + "'");
}

}  // namespace host
