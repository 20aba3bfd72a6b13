// The handset command's output; see report.h.
#include "report.h"

#include <iostream>
#include <mutex>

namespace host {

namespace {

std::mutex g_mutex;
bool g_json = false;
nlohmann::json g_doc;

void Event(nlohmann::json event) { g_doc["events"].push_back(std::move(event)); }

nlohmann::json CallEvent(const server_calls::CallResult& result, const std::string& thread) {
  nlohmann::json j = server_calls::ToJsonValue(result);
  j["type"] = "call";
  j["thread"] = thread;
  return j;
}

}  // namespace

void Report::UseJson(const std::string& verb) {
  std::lock_guard lock(g_mutex);
  g_json = true;
  g_doc = {{"verb", verb}, {"events", nlohmann::json::array()}};
}

bool Report::Json() { return g_json; }

void Report::Call(const server_calls::CallResult& result, const std::string& thread) {
  std::lock_guard lock(g_mutex);
  if (g_json) {
    Event(CallEvent(result, thread));
    return;
  }
  std::cout << server_calls::RenderText(result, thread) << std::flush;
}

void Report::MainCall(const server_calls::CallResult& result) {
  Call(result);
  std::lock_guard lock(g_mutex);
  if (g_json) g_doc["call"] = server_calls::ToJsonValue(result);
}

void Report::Say(const std::string& text) {
  std::lock_guard lock(g_mutex);
  if (g_json) Event({{"type", "message"}, {"text", text}});
  else std::cout << "handset: " << text << std::endl;
}

void Report::Line(const std::string& text) {
  std::lock_guard lock(g_mutex);
  if (g_json) Event({{"type", "text"}, {"text", text}});
  else std::cout << text << std::endl;
}

void Report::Section(const std::string& title) {
  std::lock_guard lock(g_mutex);
  if (g_json) Event({{"type", "section"}, {"title", title}});
  else std::cout << "\n== " << title << " ==\n" << std::endl;
}

void Report::StrayDebug(const std::string& label, const std::string& line) {
  std::lock_guard lock(g_mutex);
  if (g_json) Event({{"type", "debug"}, {"thread", label}, {"text", line}});
  else std::cout << "    [" << label << "] " << server_calls::EscapeControls(line) << std::endl;
}

void Report::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(g_mutex);
  if (g_json) g_doc[key] = std::move(value);
}

void Report::Error(const std::string& message) {
  std::lock_guard lock(g_mutex);
  std::cerr << "handset: " << server_calls::EscapeControls(message) << std::endl;
  if (g_json) g_doc["error"] = message;
}

int Report::Finish(int status) {
  std::lock_guard lock(g_mutex);
  if (g_json) {
    g_doc["status"] = status;
    std::cout << g_doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    g_doc = nullptr;
  }
  return status;
}

}  // namespace host
