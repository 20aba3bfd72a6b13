// libFuzzer target: the control endpoint's request handler, on a handset
// put back to its default profile with every device present before each
// input. The input is a request as text: a line
// "METHOD TARGET", header lines "Name: value", an empty line, the body; "@T"
// anywhere stands for the endpoint's token, so that inputs reach past the
// check. Every answer has a status the API gives and a JSON body (but the
// panel and the .reg text); no answer is a 500; a request refused for its
// Host or token, and any request that fails, leaves the handset as it was.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api.h"
#include "ceplatform_ext.h"
#include "handset.h"
#include "running.h"

namespace {

const std::string kToken(64, 'a');
constexpr uint16_t kPort = 4711;

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "fuzz_control: %s %s\n", what, detail.c_str());
  std::abort();
}

void Quiet(void*, const WCHAR*, size_t) {}

std::string Replace(std::string text) {
  for (size_t at; (at = text.find("@T")) != std::string::npos;) text.replace(at, 2, kToken);
  return text;
}

handset::control::Request Parse(const std::string& text) {
  handset::control::Request r;
  size_t pos = 0;
  auto line = [&]() {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    return l;
  };
  std::string first = line();
  size_t space = first.find(' ');
  r.method = first.substr(0, space);
  std::string target = space == std::string::npos ? "/" : first.substr(space + 1);
  // The path and query as the endpoint's server takes them apart.
  r.path = target.substr(0, target.find('?'));
  r.query = handset::control::QueryOf(target);
  while (pos < text.size()) {
    std::string h = line();
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon), value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host" && r.hostCount++ == 0) r.host = value;
    if (name == "authorization") r.authorization = value;
    if (name == "origin") r.origin = value;
    if (name == "content-type") r.contentType = value;
  }
  r.body = text.substr(pos);
  return r;
}

// What a request may change, as text.
std::string Snapshot() {
  std::string state;
  size_t needed = 0;
  handset_get_string(2, "Software\\Zorvane\\Versions", "Radio", nullptr, 0, &needed);
  uint32_t slide = 0;
  handset_get_dword(2, "System\\CurrentControlSet\\Keypad", "IsSlideOut", &slide);
  state += std::to_string(slide) + "/" + std::to_string(needed) + "/" + std::to_string(handset_unsaved_changes());
  for (const handset::DevicePresence& d : handset::Devices()) state += d.present ? "+" : "-";
  return state;
}

}  // namespace

// The system's random source, as the handler sees it here: the same bytes
// every time. The panel's nonce comes from it, and the page is searched
// with the nonce in it; libFuzzer learns from those comparisons, so fresh
// bytes would make other inputs in each run of a fixed seed. Nothing checked
// depends on the nonce's value.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(0xA5 ^ i);
  return static_cast<ssize_t>(length);
}

// The default profile as loaded once.
const handset::Registry& DefaultProfile() {
  static const handset::Registry* profile = [] {
    auto* r = new handset::Registry;
    std::string error;
    Check(handset::Registry::Parse(handset_default_profile(), "default", *r, error), "the default profile", error);
    return r;
  }();
  return *profile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ceplat::SetDebugSink(Quiet, nullptr);
  char error[256] = "";
  Check(handset_start(nullptr, error, sizeof(error)) == 0, "the handset does not start", error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (2u << 20)) return 0;
  for (const char* device : {"ZVU0:", "KBD1:", "\\ZVR0:", "\\ZVV0:"}) handset_restore_device(device);
  handset::ReplaceRegistry(DefaultProfile());
  handset::RunningHandset()->registry.ClearDirty();
  handset::control::Api api(kToken, kPort);
  handset::control::Request request = Parse(Replace(std::string(reinterpret_cast<const char*>(data), size)));
  std::string before = Snapshot();
  handset::control::Response response = api.Handle(request);
  std::string after = Snapshot();

  static const int kStatuses[] = {200, 400, 401, 403, 404, 405, 413, 415, 501, 503};
  bool known = false;
  for (int s : kStatuses) known = known || s == response.status;
  Check(known, "an unexpected status", std::to_string(response.status) + " " + response.body);
  if (response.contentType == "application/json") {
    nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
    Check(!body.is_discarded(), "an answer that is not JSON", response.body);
    if (response.status != 200) Check(body.is_object() && body["error"].is_string(), "an error without its text");
  } else {
    Check(response.status == 200, "a failure that is not JSON");
  }
  if (response.status != 200) Check(before == after, "a failed request changed the handset", request.path);
  // Host names are the same in any case.
  std::string host = request.host.value_or("");
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool trusted = host == "127.0.0.1:4711" || host == "localhost:4711";
  if (request.hostCount > 1) Check(response.status == 400, "two Hosts were served");
  else if (!trusted) Check(response.status == 403, "a foreign Host was served", request.host.value_or("(none)"));
  return 0;
}
