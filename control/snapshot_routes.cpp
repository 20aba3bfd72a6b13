// The routes of snapshots and recordings: GET /api/snapshot (the running
// handset's snapshot as text), POST /api/snapshot ({"save": true} answers
// {"snapshot": TEXT}; {"load": TEXT} loads one in one step) and POST
// /api/record ({"start": PATH} records to a new file at that absolute path,
// {"stop": true} ends it, {} asks whether one is being made). The texts and
// their rules are the handset's (snapshot.h, recorder.h). {"start": true}
// records to a new file of the endpoint's own, in a folder only its user
// may read, and GET /api/record answers the last recording's text: the
// panel's Record button and its download.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "api.h"
#include "handset.h"
#include "handset_running.h"
#include "recorder.h"
#include "request.h"

namespace handset::control {

using nlohmann::json;

Response SnapshotSave(const Request& request) {
  for (const auto& [name, value] : request.query)
    if (name != "token") return Api::Error(400, "unknown query parameter '" + name + "'");
  const char* text = handset_snapshot_text();
  if (text == nullptr) return HandsetRefusal(HANDSET_ERR_NOT_READY);
  Response r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text;
  return r;
}

Response SnapshotLoad(const Request& request) {
  json body;
  if (std::optional<Response> refused = ObjectBody(request, {"save", "load", "source"}, body)) return *refused;
  bool save = body.contains("save"), load = body.contains("load");
  if (save == load) return Api::Error(400, "give 'save': true or 'load' with a snapshot's text");
  if (save) {
    if (body["save"] != true) return Api::Error(400, "field 'save' must be true");
    const char* text = handset_snapshot_text();
    if (text == nullptr) return HandsetRefusal(HANDSET_ERR_NOT_READY);
    return Json(200, {{"snapshot", text}});
  }
  if (!body["load"].is_string()) return Api::Error(400, "field 'load' must be a snapshot's text");
  std::string source = "snapshot";
  if (body.contains("source")) {
    if (!body["source"].is_string()) return Api::Error(400, "field 'source' must be a string");
    source = body["source"].get<std::string>();
  }
  const std::string& text = body["load"].get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) return Api::Error(400, "field 'load' holds a NUL character");
  char error[1024] = "";
  if (uint32_t rc = handset_load_snapshot(text.c_str(), source.c_str(), error, sizeof(error)))
    return HandsetRefusal(rc);
  Response answer = Json(200, {{"loaded", true}});
  answer.afterSave = SavesAtOnce() && handset_registry_changed();
  return answer;
}

namespace {

// The file of the last recording begun through the endpoint.
std::mutex g_lastMutex;
std::string g_last;

}  // namespace

Response RecordText(const Request& request) {
  for (const auto& [name, value] : request.query)
    if (name != "token") return Api::Error(400, "unknown query parameter '" + name + "'");
  std::string path;
  {
    std::lock_guard lock(g_lastMutex);
    path = g_last;
  }
  if (path.empty()) return Api::Error(404, "no recording was made through the endpoint");
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) return Api::Error(404, "the recording " + path + " cannot be read");
  Response r;
  r.contentType = "text/plain; charset=utf-8";
  r.body = text.str();
  r.headers = {
      {"Content-Disposition", "attachment; filename=\"" + std::filesystem::path(path).filename().string() + "\""}};
  return r;
}

Response Record(const Request& request) {
  json body;
  if (std::optional<Response> refused = ObjectBody(request, {"start", "stop"}, body)) return *refused;
  if (body.contains("start") && body.contains("stop")) return Api::Error(400, "give 'start' or 'stop', not both");
  if (body.contains("start")) {
    std::string path;
    if (body["start"] == true) {
      // A file of the endpoint's own, in a folder only its user may read.
      std::error_code failed;
      std::string folder = (std::filesystem::temp_directory_path(failed) / "handset-recording-XXXXXX").string();
      if (::mkdtemp(folder.data()) == nullptr) return Api::Error(500, "cannot make a folder for the recording");
      path = folder + "/session.handset";
    } else if (body["start"].is_string()) {
      path = body["start"].get<std::string>();
    }
    // The endpoint's process has a folder of its own: a relative path
    // would land where the client does not look.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
      return Api::Error(400, "field 'start' must be a file's absolute path, or true");
    char error[1024] = "";
    if (uint32_t rc = handset_record_start(path.c_str(), nullptr, error, sizeof(error))) return HandsetRefusal(rc);
    {
      std::lock_guard lock(g_lastMutex);
      g_last = path;
    }
    return Json(200, {{"recording", true}, {"path", path}});
  }
  if (body.contains("stop")) {
    if (body["stop"] != true) return Api::Error(400, "field 'stop' must be true");
    uint64_t events = 0;
    char error[1024] = "";
    if (uint32_t rc = handset_record_stop(&events, error, sizeof(error))) return HandsetRefusal(rc);
    return Json(200, {{"recording", false}, {"events", events}});
  }
  uint64_t events = 0;
  std::string path;
  bool active = recorder::Recording(&events, &path);
  json answer = {{"recording", active}};
  if (active) answer.update({{"path", path}, {"events", events}});
  return Json(200, answer);
}

}  // namespace handset::control
