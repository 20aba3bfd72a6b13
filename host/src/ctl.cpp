// "handset ctl VERB ...": the console of a running handset's control
// endpoint (handset serve, or any host started with HANDSET_CONTROL). Built
// with the control endpoint only (serve_unavailable.cpp otherwise).
//
// Exit status, as the command's: 0 when the endpoint did what was asked (a
// call was made, whatever its HRESULT), 1 when the handset could not do it
// (the endpoint could not be reached, refused or failed the request, or the
// value asked for is not there), 2 for a usage error, here or as the endpoint
// judged the request (a bad argument, an unknown device).
//
// Everything the endpoint answers is data: its fields are read only when
// they have the type expected, and its texts reach the terminal escaped.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ceplatform_roots.h"
#include "handset.h"
#include "handset_value_fields.h"
#include "http_client.h"
#include "report.h"
#include "server_calls.h"
#include "verbs.h"

namespace host {

using nlohmann::json;

namespace {

struct Target {
  std::string host;  // "127.0.0.1"
  int port = 0;
  std::string token;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A text of the user's in a message, quoted as the command quotes it.
std::string Named(const std::string& text) { return "'" + server_calls::EscapeControls(text) + "'"; }

// The URL by the handset's one rule for a URL that carries the token.
bool ParseUrl(const std::string& url, Target& target, std::string& error) {
  char host[64] = "", token[256] = "", problem[512] = "";
  uint32_t port = 0;
  if (handset_parse_url(url.c_str(), host, sizeof(host), &port, token, sizeof(token), problem, sizeof(problem)) !=
      HANDSET_OK) {
    error = problem;
    return false;
  }
  target.host = host;
  target.port = static_cast<int>(port);
  target.token = token;
  return true;
}

// The endpoint's own words for a refusal: its "error" when that is a text.
std::string EndpointText(const json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("error");
  return it != body.end() && it->is_string() ? server_calls::EscapeControls(it->get<std::string>()) : "";
}

// A field of the endpoint's answer when it has the type asked for; nullopt
// otherwise.
std::optional<std::string> TextField(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint32_t> DwordField(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// An HTTP answer, or the words for why none came.
struct Reply {
  bool answered = false;
  int status = 0;       // its HTTP status
  json body;            // its JSON; discarded when it is none
  std::string failure;  // when nothing was answered
};

class Console {
 public:
  static constexpr int kConnectSeconds = 5, kReadSeconds = 60, kWriteSeconds = 10;
  // As much of a refusal of the log as is kept to be read.
  static constexpr size_t kRefusalLimit = 64 * 1024;

  Console(const Target& target, Report& report)
      : m_target(target),
        m_report(report),
        m_client(target.host, target.port,
                 {std::chrono::seconds(kConnectSeconds), std::chrono::seconds(kReadSeconds),
                  std::chrono::seconds(kWriteSeconds)}) {}

  Reply Exchange(const std::string& method, const std::string& path, const json* body) {
    std::string text = body ? body->dump() : "";
    Reply reply;
    std::string answer;
    bool sends = method == "POST" || method == "PUT";
    if (!m_client.Send(method, path, Headers(), sends ? &text : nullptr, "application/json", reply.status, answer,
                       reply.failure))
      return reply;
    reply.answered = true;
    reply.body = json::parse(answer, nullptr, false);
    return reply;
  }

  // Sends a request; returns the exit status and leaves the answer's JSON in
  // `answer` when it is done. A 404 is `notFound`: the route's to judge.
  int Send(const std::string& method, const std::string& path, const json* body, json& answer, int notFound = 1) {
    Reply reply = Exchange(method, path, body);
    if (reply.answered && reply.status == 200 && reply.body.is_object()) {
      answer = std::move(reply.body);
      return 0;
    }
    return Fail(reply, notFound);
  }

  // Reports a request that was not done; answers its exit status.
  int Fail(const Reply& reply, int notFound = 1) {
    if (!reply.answered) {
      m_report.Error(reply.failure);
      return 1;
    }
    m_report.Error(Refusal(reply.status, reply.body));
    return StatusOf(reply.status, notFound);
  }

  // Follows GET /api/log, printing each line, until the stream ends.
  int Follow() {
    std::string pending, refusal;
    bool streaming = false;
    // Once the stream's headers are in, the endpoint has subscribed this
    // console: every line written from then on reaches it. The body of any
    // other answer is its refusal.
    int status = 0;
    auto following = [&](int answered) {
      status = answered;
      streaming = status == 200;
      if (streaming) std::cerr << "handset: following the debug output; Ctrl-C ends" << std::endl;
    };
    std::string failure;
    bool ended = m_client.Stream(
        "/api/log", Headers(), following,
        [&](const char* data, size_t size) {
          if (!streaming) {
            if (refusal.size() < kRefusalLimit) refusal.append(data, std::min(size, kRefusalLimit - refusal.size()));
            return;
          }
          pending.append(data, size);
          size_t end;
          while ((end = pending.find("\n\n")) != std::string::npos) {
            PrintEvent(pending.substr(0, end));
            pending.erase(0, end + 2);
          }
        },
        failure);
    if (!ended) {
      m_report.Error(streaming ? "the log stream ended: " + failure : failure);
      return 1;
    }
    if (status != 200) {
      m_report.Error(Refusal(status, json::parse(refusal, nullptr, false)));
      return StatusOf(status, 1);
    }
    std::cerr << "handset: the handset closed the log stream" << std::endl;
    return 0;
  }

 private:
  HttpClient::Headers Headers() const { return {{"Authorization", "Bearer " + m_target.token}}; }

  // An answer that is not a success, in words.
  static std::string Refusal(int status, const json& body) {
    std::string text = EndpointText(body);
    std::string what = status == 200   ? "the endpoint's answer is not a JSON object"
                       : status >= 500 ? "the endpoint failed the request"
                       : status >= 400 ? "the endpoint refused the request"
                                       : "the endpoint gave an answer the console does not take";
    if (status != 200) what += " (" + std::to_string(status) + ")";
    return text.empty() ? what : what + ": " + text;
  }

  // A bad request or one too large is the user's (a usage error as the
  // endpoint judged it); a 404 the route's; the rest the handset's.
  static int StatusOf(int status, int notFound) {
    if (status == 400 || status == 413) return 2;
    if (status == 404) return notFound;
    return 1;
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
    if (!d.is_object()) return;
    if (event == "dropped") {
      std::cout << "handset: " << DwordField(d, "dropped").value_or(0) << " lines lost (the console fell behind)"
                << std::endl;
      return;
    }
    double ms = d.contains("time") && d["time"].is_number() ? d["time"].get<double>() : 0.0;
    if (!std::isfinite(ms) || ms < 0 || ms > 1e15) ms = 0;
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm tm = {};
    localtime_r(&seconds, &tm);
    char when[32];
    std::snprintf(when, sizeof(when), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(static_cast<long long>(ms) % 1000));
    std::cout << when << " [" << server_calls::EscapeControls(TextField(d, "server").value_or("other")) << " "
              << DwordField(d, "thread").value_or(0) << "] "
              << server_calls::EscapeControls(TextField(d, "text").value_or("")) << std::endl;
  }

  Target m_target;
  Report& m_report;
  HttpClient m_client;
};

// A registry value as the endpoint answers it: its type and the one field
// that holds it ("dword", "string", "expandString", "multiString", "qword",
// "dwordBigEndian" or "hex"), read only when it has the JSON type that field
// has.
struct Value {
  std::string field;
  json data;
  json type;  // "REG_..." or a number
};

bool IsHexText(const json& j) {
  if (!j.is_string() || j.get_ref<const std::string&>().size() % 2 != 0) return false;
  for (char c : j.get_ref<const std::string&>())
    if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F')) return false;
  return true;
}

std::optional<Value> ValueOf(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto has = [&](const char* field, bool (*fits)(const json&)) -> std::optional<Value> {
    auto it = answer.find(field);
    if (it == answer.end() || !fits(*it)) return std::nullopt;
    return Value{field, *it, answer.contains("type") ? answer["type"] : json()};
  };
  auto dword = [](const json& j) { return j.is_number_unsigned() && j.get<uint64_t>() <= 0xFFFFFFFFull; };
  auto text = [](const json& j) { return j.is_string(); };
  auto list = [](const json& j) {
    if (!j.is_array()) return false;
    for (const json& item : j)
      if (!item.is_string()) return false;
    return true;
  };
  auto qword = [](const json& j) { return j.is_number_unsigned(); };
  for (auto found : {has("dword", dword), has("string", text), has("expandString", text), has("multiString", list),
                     has("qword", qword), has("dwordBigEndian", dword), has("hex", IsHexText)})
    if (found) return found;
  return std::nullopt;
}

std::string Hex64(uint64_t n) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(n));
  return text;
}

// "dword 42 (0x0000002A)", "string \"42\"", "expand-string \"%TEMP%\"",
// "multi-string [\"a\", \"b\"]", "qword 5 (0x0000000000000005)",
// "dword-big-endian 5 (0x00000005)", "binary 00 ff", or for another type its
// name or number and bytes: "REG_LINK 00 ff", "type 42 ab".
std::string Typed(const Value& v) {
  const std::string& f = v.field;
  const handset::ValueField* row = handset::ValueFieldNamed(f);
  std::string word = row != nullptr ? std::string(row->word) + " " : "";
  if (f == "dword" || f == "dwordBigEndian") {
    uint32_t n = static_cast<uint32_t>(v.data.get<uint64_t>());
    return word + std::to_string(n) + " (" + server_calls::Hex32(n) + ")";
  }
  if (f == "qword") return word + std::to_string(v.data.get<uint64_t>()) + " (" + Hex64(v.data.get<uint64_t>()) + ")";
  if (f == "string" || f == "expandString") return word + server_calls::Quote(v.data.get<std::string>());
  if (f == "multiString") {
    std::string out = word + "[";
    for (size_t i = 0; i < v.data.size(); ++i)
      out += (i ? ", " : "") + server_calls::Quote(v.data[i].get<std::string>());
    return out + "]";
  }
  std::string name = v.type.is_string()            ? server_calls::EscapeControls(v.type.get<std::string>())
                     : v.type.is_number_unsigned() ? "type " + std::to_string(v.type.get<uint64_t>())
                                                   : "REG_BINARY";
  std::string out = name == "REG_BINARY" ? "binary" : name;
  const std::string& hex = v.data.get_ref<const std::string&>();
  for (size_t i = 0; i < hex.size(); i += 2) out += " " + hex.substr(i, 2);
  return out;
}

// "HKCU\Software\Demo Counter", escaped.
std::string Location(std::string_view root, const std::string& key, const std::string& name) {
  std::string where(root);
  if (!key.empty()) where += "\\" + key;
  return server_calls::EscapeControls(where + " " + name);
}

// The endpoint's answer to a call, printed as the command prints its own.
// The whole answer is read before a line of it is printed.
int PrintCall(const json& r, Report& report) {
  std::vector<server_calls::CallResult> calls;
  try {
    if (r.contains("initialize")) calls.push_back(server_calls::FromJsonValue(r["initialize"]));
    calls.push_back(server_calls::FromJsonValue(r));
    if (r.contains("uninitialize")) calls.push_back(server_calls::FromJsonValue(r["uninitialize"]));
  } catch (const server_calls::CallError& e) {
    report.Error(std::string("the endpoint's answer is ") + e.what());
    return 1;
  } catch (const json::exception&) {
    // A field of the answer of a type no call has.
    report.Error("the endpoint's answer is not a call's JSON");
    return 1;
  }
  for (const server_calls::CallResult& call : calls) report.Call(call);
  return 0;
}

// A 64-bit number as the command reads a 32-bit one: decimal or 0x hex,
// nothing else in it, nothing beyond 64 bits.
uint64_t ParseQword(const std::string& text, const std::string& what) {
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::string digits = hex ? text.substr(2) : text;
  uint64_t n = 0;
  bool ok = !digits.empty() && digits.size() <= (hex ? 16u : 20u);
  for (char c : digits) {
    int d = IsDigit(c)                    ? c - '0'
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
    if (d < 0 || (!hex && n > (UINT64_MAX - static_cast<uint64_t>(d)) / 10)) {
      ok = false;
      break;
    }
    n = hex ? n << 4 | static_cast<uint64_t>(d) : n * 10 + static_cast<uint64_t>(d);
  }
  if (!ok)
    throw server_calls::CallError(what + " must be a number of 64 bits (decimal or 0x hex), not '" +
                                  server_calls::EscapeControls(text) + "'");
  return n;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// The URL in a file as serve --url-file writes it: its first line.
bool ReadUrlFile(const std::string& path, std::string& url, std::string& error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    error = "cannot read the URL file " + Named(path) + ": " + std::strerror(errno);
    return false;
  }
  char line[1024] = "";
  bool read = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  url = read ? line : "";
  while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
  if (url.empty()) {
    error = "the URL file " + Named(path) + " holds no URL";
    return false;
  }
  return true;
}

// What a verb of the console has: the endpoint, the report, the verb and
// its arguments, and the steps the verbs share.
struct CtlCall {
  Console console;
  Report& report;
  std::string verb;
  std::vector<std::string> rest;  // the arguments after the verb
  json answer;
  std::string error;
  // The root ReadRoot read: the endpoint is sent its short name.
  const ceplat::RegistryRoot* root = nullptr;

  int Usage(const std::string& message) {
    report.Error(message + " (handset ctl --help)");
    return 2;
  }
  int Needs(size_t n, const char* form) { return rest.size() == n ? 0 : Usage(std::string("usage: ") + form); }
  // A root as the command takes it: a name, a full name or an index.
  bool ReadRoot(const std::string& text) {
    try {
      root = ceplat::RegistryRootByIndex(server_calls::ParseRoot(text));
    } catch (const server_calls::CallError&) {
      root = nullptr;  // a bad index, worded below as any other root that is none
    }
    if (root == nullptr)
      error = "unknown root " + Named(text) + " (HKLM, HKCU, HKCR, HKU, a full name, or an index 0 to 3)";
    return root != nullptr;
  }
  std::string ValuePath(const std::string& key, const std::string& name) const {
    return "/api/registry/value?root=" + HttpClient::Escape(std::string(root->shortName)) +
           "&key=" + HttpClient::Escape(key) + "&name=" + HttpClient::Escape(name);
  }
};

int State(CtlCall& c) {
  if (int u = c.Needs(0, "ctl URL state")) return u;
  int status = c.console.Send("GET", "/api/state", nullptr, c.answer);
  if (status == 0) c.report.Line(c.answer.dump(2, ' ', false, json::error_handler_t::replace));
  return status;
}

int Slide(CtlCall& c) {
  if (c.rest.size() != 1 || (c.rest[0] != "out" && c.rest[0] != "in")) return c.Usage("usage: ctl URL slide out|in");
  json body = {{"out", c.rest[0] == "out"}};
  int status = c.console.Send("POST", "/api/keyboard", &body, c.answer);
  if (status == 0) c.report.Say("keyboard slid " + c.rest[0]);
  return status;
}

int Save(CtlCall& c) {
  if (int u = c.Needs(0, "ctl URL save")) return u;
  json body = json::object();
  int status = c.console.Send("POST", "/api/save", &body, c.answer);
  if (status == 0) c.report.Say("saved; the profile is on disk");
  return status;
}

int Fault(CtlCall& c) {
  const char* form = "usage: ctl URL fault DEV error N [--code C] [--delay MS] | delay MS [--code C] | clear";
  if (c.rest.size() < 2) return c.Usage(form);
  json body = {{"name", c.rest[0]}};
  if (c.rest[1] == "clear") {
    if (c.rest.size() != 2) return c.Usage(form);
    body["clear"] = true;
  } else {
    // "error N" or "delay MS" first, then the options, each with a value.
    std::vector<std::pair<std::string, std::string>> given;
    for (size_t i = 1; i < c.rest.size(); i += 2) {
      if (i + 1 >= c.rest.size()) return c.Usage(form);
      given.emplace_back(c.rest[i], c.rest[i + 1]);
    }
    if (given[0].first != "error" && given[0].first != "delay") return c.Usage(form);
    try {
      for (auto& [name, value] : given) {
        std::string field = name == "error"                        ? "error"
                            : name == "delay" || name == "--delay" ? "delayMs"
                            : name == "--code"                     ? "code"
                                                                   : "";
        if (field.empty() || body.contains(field)) return c.Usage(form);
        // A delay may carry its unit.
        if (field == "delayMs" && value.size() > 2 && value.compare(value.size() - 2, 2, "ms") == 0)
          value.resize(value.size() - 2);
        body[field] = server_calls::ParseDword(value, name);
      }
    } catch (const server_calls::CallError& e) {
      return c.Usage(e.what());
    }
  }
  // An unknown device is the user's mistake, as for remove.
  int status = c.console.Send("POST", "/api/devices/fault", &body, c.answer, 2);
  if (status == 0) {
    const json* fault = c.answer.is_object() && c.answer.contains("fault") ? &c.answer["fault"] : nullptr;
    if (fault == nullptr || !fault->is_object()) {
      c.report.Say(server_calls::EscapeControls(c.rest[0]) + " answers as usual again");
    } else {
      auto number = [&](const char* key) {
        return (*fault)[key].is_number_unsigned() ? (*fault)[key].get<DWORD>() : 0u;
      };
      std::string what =
          server_calls::EscapeControls(c.rest[0]) + " answers " +
          (number("code") == 0 ? std::string("every request") : "requests " + server_calls::Hex32(number("code")));
      if (number("delayMs") != 0) what += " after " + std::to_string(number("delayMs")) + " ms";
      if (number("error") != 0) what += " with error " + std::to_string(number("error"));
      c.report.Say(what);
    }
  }
  return status;
}

int Presence(CtlCall& c) {
  if (int u = c.Needs(1, "ctl URL remove|restore DEV")) return u;
  json body = {{"name", c.rest[0]}};
  // The endpoint knows four devices; another name is the user's mistake.
  int status = c.console.Send("POST", "/api/devices/" + c.verb, &body, c.answer, 2);
  if (status == 0)
    c.report.Say(server_calls::EscapeControls(c.rest[0]) + (c.verb == "remove" ? " taken away" : " brought back"));
  return status;
}

int Get(CtlCall& c) {
  if (int u = c.Needs(3, "ctl get ROOT KEY NAME")) return u;
  if (!c.ReadRoot(c.rest[0])) return c.Usage(c.error);
  Reply reply = c.console.Exchange("GET", c.ValuePath(c.rest[1], c.rest[2]), nullptr);
  if (reply.answered && reply.status == 404) {
    // The handset's own words, as its C API gives them.
    std::string words = EndpointText(reply.body);
    c.report.Error(words.empty() ? "no such value: " + Location(c.root->shortName, c.rest[1], c.rest[2]) : words);
    return 1;
  }
  if (!reply.answered || reply.status != 200 || !reply.body.is_object()) return c.console.Fail(reply);
  std::optional<Value> value = ValueOf(reply.body);
  if (!value) {
    c.report.Error("the endpoint's answer carries no value");
    return 1;
  }
  c.report.Line(Typed(*value));
  return 0;
}

int Set(CtlCall& c) {
  // The type by its option (the one table of value fields), or the value's own.
  std::string options;
  for (const handset::ValueField& t : handset::kValueFields) options += std::string(t.option) + "|";
  const std::string form = "usage: ctl set [" + options + "--type N] ROOT KEY NAME VALUE...";
  std::string field;
  json type;
  if (!c.rest.empty() && c.rest[0] == "--type") {
    if (c.rest.size() < 2) return c.Usage(form);
    try {
      type = server_calls::ParseDword(c.rest[1], "--type");
    } catch (const server_calls::CallError& e) {
      return c.Usage(e.what());
    }
    field = "hex";
    c.rest.erase(c.rest.begin(), c.rest.begin() + 2);
  } else if (!c.rest.empty()) {
    for (const handset::ValueField& t : handset::kValueFields)
      if (c.rest[0] == t.option) field = t.field;
    if (!field.empty()) c.rest.erase(c.rest.begin());
  }
  // A multi-string takes one text an argument; its type may be the
  // value's own, so the count is checked again once that is known.
  bool many = field == "multiString";
  if (c.rest.size() < 4 || (!many && !field.empty() && c.rest.size() != 4)) return c.Usage(form);
  const std::string &key = c.rest[1], &name = c.rest[2], &text = c.rest[3];
  if (!c.ReadRoot(c.rest[0])) return c.Usage(c.error);
  std::string where = Location(c.root->shortName, key, name);
  bool kept = field.empty();
  if (kept) {
    // The value's own type, unless it has none yet.
    Reply reply = c.console.Exchange("GET", c.ValuePath(key, name), nullptr);
    if (reply.answered && reply.status == 404)
      return c.Usage(where + " is a new value: give its type (--dword, --string, ...)");
    if (!reply.answered || reply.status != 200 || !reply.body.is_object()) return c.console.Fail(reply);
    std::optional<Value> existing = ValueOf(reply.body);
    if (!existing) {
      c.report.Error("the endpoint's answer carries no value");
      return 1;
    }
    field = existing->field;
    if (field == "hex") type = existing->type;
    many = field == "multiString";
  }
  if (!many && c.rest.size() != 4) return c.Usage(form);
  json body = {{"root", std::string(c.root->shortName)}, {"key", key}, {"name", name}};
  // Numbers are read as the command reads every number: a leading zero is
  // no octal mark, and a number beyond the type's bits is refused, not cut
  // or kept as text.
  try {
    if (field == "dword" || field == "dwordBigEndian") {
      body[field] = server_calls::ParseDword(text, "the dword " + where);
    } else if (field == "qword") {
      body[field] = ParseQword(text, "the qword " + where);
    } else if (field == "multiString") {
      body[field] = std::vector<std::string>(c.rest.begin() + 3, c.rest.end());
    } else if (field == "hex") {
      std::string digits;
      for (char ch : text)
        if (ch != ',' && ch != ' ' && ch != ':') digits.push_back(ch);
      if (!IsHexText(digits)) return c.Usage("the bytes for " + where + " must be hexadecimal digits, two a byte");
      body[field] = digits;
      if (!type.is_null()) body["type"] = type;
    } else {
      body[field] = text;
    }
  } catch (const server_calls::CallError& e) {
    return c.Usage(std::string(e.what()) + (kept ? " (--string stores text)" : ""));
  }
  int status = c.console.Send("PUT", "/api/registry/value", &body, c.answer);
  if (status != 0) return status;
  std::optional<Value> stored = ValueOf(c.answer);
  if (!stored) {
    c.report.Error("the endpoint's answer carries no value");
    return 1;
  }
  c.report.Line(where + " = " + Typed(*stored));
  return 0;
}

int Delete(CtlCall& c) {
  bool wholeKey = c.verb == "delete-key";
  if (int u = c.Needs(wholeKey ? 2 : 3, wholeKey ? "ctl delete-key ROOT KEY" : "ctl delete ROOT KEY NAME")) return u;
  if (!c.ReadRoot(c.rest[0])) return c.Usage(c.error);
  std::string path = wholeKey ? "/api/registry/key?root=" + HttpClient::Escape(std::string(c.root->shortName)) +
                                    "&key=" + HttpClient::Escape(c.rest[1])
                              : c.ValuePath(c.rest[1], c.rest[2]);
  std::string where =
      wholeKey
          ? server_calls::EscapeControls(std::string(c.root->shortName) + (c.rest[1].empty() ? "" : "\\" + c.rest[1]))
          : Location(c.root->shortName, c.rest[1], c.rest[2]);
  Reply reply = c.console.Exchange("DELETE", path, nullptr);
  if (reply.answered && reply.status == 404) {
    std::string words = EndpointText(reply.body);
    c.report.Error(words.empty() ? std::string(wholeKey ? "no such key: " : "no such value: ") + where : words);
    return 1;
  }
  if (!reply.answered || reply.status != 200 || !reply.body.is_object()) return c.console.Fail(reply);
  c.report.Say(wholeKey ? "deleted " + where + " and everything below it" : "deleted " + where);
  return 0;
}

int Call(CtlCall& c) {
  if (c.rest.size() < 2) return c.Usage("usage: ctl URL call SERVER METHOD [ARGS...]");
  json body = {{"server", c.rest[0]},
               {"method", c.rest[1]},
               {"args", std::vector<std::string>(c.rest.begin() + 2, c.rest.end())}};
  int status = c.console.Send("POST", "/api/call", &body, c.answer);
  return status == 0 ? PrintCall(c.answer, c.report) : status;
}

int Log(CtlCall& c) {
  if (int u = c.Needs(0, "ctl URL log")) return u;
  // Interrupting the console ends it; the handset goes on.
  struct sigaction action = {};
  action.sa_handler = [](int) { std::_Exit(0); };
  sigaction(SIGINT, &action, nullptr);
  return c.console.Follow();
}

int Snapshot(CtlCall& c) {
  const char* form = "usage: ctl URL snapshot save FILE | load FILE";
  if (c.rest.size() != 2 || (c.rest[0] != "save" && c.rest[0] != "load")) return c.Usage(form);
  if (c.rest[0] == "save") {
    json body = {{"save", true}};
    int status = c.console.Send("POST", "/api/snapshot", &body, c.answer);
    if (status != 0) return status;
    std::optional<std::string> text = TextField(c.answer, "snapshot");
    if (!text) {
      c.report.Error("the endpoint's answer holds no snapshot");
      return 1;
    }
    std::ofstream out(c.rest[1], std::ios::binary | std::ios::trunc);
    if (!(out << *text) || !out.flush()) {
      c.report.Error("cannot write the snapshot " + Named(c.rest[1]));
      return 1;
    }
    c.report.Say("snapshot saved to " + c.rest[1]);
    return 0;
  }
  std::ifstream in(c.rest[1], std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) {
    c.report.Error("cannot read the snapshot " + Named(c.rest[1]));
    return 1;
  }
  json body = {{"load", text.str()}, {"source", c.rest[1]}};
  int status = c.console.Send("POST", "/api/snapshot", &body, c.answer);
  if (status == 0) c.report.Say("snapshot " + c.rest[1] + " loaded");
  return status;
}

int Record(CtlCall& c) {
  const char* form = "usage: ctl URL record start FILE | stop | status";
  json body;
  if (c.rest.size() == 2 && c.rest[0] == "start") {
    // The endpoint's process has a folder of its own.
    std::error_code failed;
    std::filesystem::path path = std::filesystem::absolute(c.rest[1], failed);
    if (failed) return c.Usage("cannot name the file " + Named(c.rest[1]) + ": " + failed.message());
    body = {{"start", path.string()}};
  } else if (c.rest.size() == 1 && c.rest[0] == "stop") {
    body = {{"stop", true}};
  } else if (c.rest.size() == 1 && c.rest[0] == "status") {
    body = json::object();
  } else {
    return c.Usage(form);
  }
  int status = c.console.Send("POST", "/api/record", &body, c.answer);
  if (status != 0) return status;
  if (c.rest[0] == "start") c.report.Say("recording to " + body["start"].get<std::string>());
  else if (c.rest[0] == "stop")
    c.report.Say("recording ended: " + std::to_string(DwordField(c.answer, "events").value_or(0)) + " events");
  else c.report.Line(c.answer.dump(2, ' ', false, json::error_handler_t::replace));
  return 0;
}

// The console's verbs, in the order its help lists them, each with its
// lines of the help (a verb that shares another's lines has none).
struct CtlVerb {
  const char* name;
  int (*run)(CtlCall& c);
  const char* help;
};

const CtlVerb kCtlVerbs[] = {
    {"state", State, "  state                            the handset's state as JSON\n"},
    {"slide", Slide, "  slide out|in                     slide the hardware keyboard\n"},
    {"remove", Presence,
     "  remove DEV, restore DEV          take a device away or bring it back (ZVU0:, KBD1:,\n"
     "                                   '\\ZVR0:', '\\ZVV0:')\n"},
    {"restore", Presence, ""},
    {"get", Get,
     "  get ROOT KEY NAME                print a registry value with its type: dword 42\n"
     "                                   (0x0000002A), string \"42\", expand-string \"%TEMP%\",\n"
     "                                   multi-string [\"a\", \"b\"], qword 5 (0x...5),\n"
     "                                   dword-big-endian 5 (0x00000005), binary 00 ff, or\n"
     "                                   another type's name or number and its bytes\n"},
    {"set", Set,
     "  set [TYPE] ROOT KEY NAME VALUE   set a value; it keeps the type it has unless TYPE\n"
     "                                   says otherwise, and a new value needs one: --dword,\n"
     "                                   --dword-big-endian (32 bits), --qword (64; numbers\n"
     "                                   decimal or 0x hex), --string, --expand-string,\n"
     "                                   --multi-string (VALUE... one text each), --binary\n"
     "                                   or --type N (VALUE hex digits, 00ff or 00,ff)\n"},
    {"delete", Delete, "  delete ROOT KEY NAME             delete a value\n"},
    {"delete-key", Delete, "  delete-key ROOT KEY              delete a key and everything below it\n"},
    {"call", Call,
     "  call SERVER METHOD [ARGS...]     call a method of quillonlink or hivegate in the\n"
     "                                   handset's process, as 'handset SERVER METHOD' does\n"},
    {"fault", Fault,
     "  fault DEV error N [--code C] [--delay MS]\n"
     "  fault DEV delay MS [--code C]    make a device fail its requests (those with control\n"
     "                                   code C, or every one) with last error N, after a\n"
     "                                   wait, or only wait; 'fault DEV clear' ends it\n"},
    {"save", Save, "  save                             save the handset's changes to its profile now\n"},
    {"log", Log,
     "  log                              follow the debug output until interrupted (the lines\n"
     "                                   written before it first, up to 500)\n"},
    {"snapshot", Snapshot,
     "  snapshot save FILE               save the whole handset's state to FILE\n"
     "  snapshot load FILE               make the handset that snapshot's, in one step\n"},
    {"record", Record,
     "  record start FILE                record changes and what the servers say to a new FILE\n"
     "  record stop, record status       end the recording; or ask whether one is made\n"},
};

const CtlVerb* FindCtlVerb(const std::string& word) {
  for (const CtlVerb& verb : kCtlVerbs)
    if (word == verb.name) return &verb;
  return nullptr;
}

bool IsCtlVerb(const std::string& word) { return FindCtlVerb(word) != nullptr; }

}  // namespace

const std::string& CtlHelp() {
  static const std::string help = [] {
    std::string text =
        "usage: handset ctl [--url-file FILE] VERB [args...]\n\n"
        "Drives a running handset through its control endpoint, at the URL 'handset serve' prints\n"
        "(or a host started with HANDSET_CONTROL writes on standard error). The URL holds the\n"
        "endpoint's token: give it in HANDSET_URL, or in a file with --url-file FILE (as\n"
        "'handset serve --url-file FILE' writes it). A URL before the verb is taken too, with a\n"
        "warning: every user of the machine can read a command line.\n\n"
        "verbs:\n";
    for (const CtlVerb& verb : kCtlVerbs) text += verb.help;
    text +=
        "\n"
        "ROOT is HKLM, HKCU, HKCR or HKU, a full name such as HKEY_LOCAL_MACHINE, or an index\n"
        "0 to 3 (HKCR, HKCU, HKLM, HKU), as the hivegate verb takes it.\n\n"
        "Exit status: 0 when done (a call was made, whatever its HRESULT), 1 when the handset\n"
        "could not do it (the endpoint could not be reached, refused or failed the request, or\n"
        "there is no such value), 2 for a usage error, here or as the endpoint judged it.\n";
    return text;
  }();
  return help;
}

const char* const kCtlHelp = CtlHelp().c_str();

int RunCtl(const Invocation& invocation, Report& report) {
  const std::vector<std::string>& args = invocation.args;
  auto usage = [&](const std::string& message) {
    report.Error(message + " (handset ctl --help)");
    return 2;
  };
  // "ctl --help" is the command line's; "ctl URL --help" is here.
  if (args.size() >= 2 && IsHelp(args[1])) {
    std::cout << CtlHelp();
    return 0;
  }
  // The URL with its token: from HANDSET_URL, from a file, or, shown to
  // every user of the machine, from the command line (what comes before the
  // verb when it is no verb).
  std::string url, error;
  size_t first = 0;
  bool fromCommandLine = false;
  if (!args.empty() && args[0] == "--url-file") {
    if (args.size() < 2) return usage("--url-file needs a file");
    if (!ReadUrlFile(args[1], url, error)) {
      report.Error(error);
      return 1;
    }
    first = 2;
  } else if (!args.empty() && (args[0].find("://") != std::string::npos ||
                               (!std::getenv("HANDSET_URL") && !IsCtlVerb(args[0]) && args[0][0] != '-'))) {
    url = args[0];
    first = 1;
    fromCommandLine = true;
  } else if (const char* fromEnvironment = std::getenv("HANDSET_URL"); fromEnvironment && *fromEnvironment) {
    url = fromEnvironment;
  } else {
    return usage("ctl needs the endpoint's URL: set HANDSET_URL, or give --url-file FILE");
  }
  if (args.size() <= first) return usage("ctl needs a verb");
  Target target;
  if (!ParseUrl(url, target, error)) return usage(error);
  if (fromCommandLine)
    std::cerr << "handset: warning: a URL on the command line shows its token to every user of this machine; "
                 "give it in HANDSET_URL or with --url-file FILE"
              << std::endl;
  CtlCall c{Console(target, report),
            report,
            args[first],
            std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(first) + 1, args.end()),
            json(),
            std::string()};
  if (const CtlVerb* verb = FindCtlVerb(c.verb)) return verb->run(c);
  return usage("unknown ctl verb " + Named(c.verb));
}

}  // namespace host
