// The handset command's output in its two forms; see report.h.
#include "report.h"

#include <iostream>

namespace host {

// Renders what a verb reports either as text written at once or as one JSON document built in
// memory and printed by Finish. Text other than errors passes through Emit, which picks the queue
// or std::cout; in JSON, events are appended to an array and single values become keys beside it.
// Both forms share a non-recursive m_mutex, so a method that forwards to a locking one must not
// hold it.
void Report::PrintError(const std::string& message) {
  std::cerr << "handset: " << server_calls::EscapeControls(message) << std::endl;
}

void Report::SayDropped(uint64_t dropped) {
  if (dropped == 0) return;
  std::cerr << "handset: standard output was closed; " << dropped << (dropped == 1 ? " line" : " lines")
            << " of output dropped" << std::endl;
}

void TextReport::Call(const server_calls::CallResult& result, const std::string& thread) {
  std::lock_guard lock(m_mutex);
  Emit(server_calls::RenderText(result, thread));
}

void TextReport::MainCall(const server_calls::CallResult& result) { Call(result); }

void TextReport::Say(const std::string& text) {
  std::lock_guard lock(m_mutex);
  Emit("handset: " + text + "\n");
}

void TextReport::Line(const std::string& text) {
  std::lock_guard lock(m_mutex);
  Emit(text + "\n");
}

void TextReport::Section(const std::string& title) {
  std::lock_guard lock(m_mutex);
  Emit("\n== " + title + " ==\n\n");
}

void TextReport::StrayDebug(const std::string& label, const std::string& line) {
  std::lock_guard lock(m_mutex);
  Emit("    [" + label + "] " + server_calls::EscapeControls(line) + "\n");
}

void TextReport::Answer(const std::string&, const std::string&, const std::string& text) {
  std::lock_guard lock(m_mutex);
  Emit(text);
}

void TextReport::Set(const std::string&, nlohmann::json) {}

void TextReport::Error(const std::string& message) {
  std::lock_guard lock(m_mutex);
  PrintError(message);
}

int TextReport::Finish(int status) {
  std::lock_guard lock(m_mutex);
  SayDropped(m_dropped);
  return status;
}

// The lock makes the switch fall between two texts. The queue is only borrowed: ending it stays
// with the caller.
void TextReport::QueueOutput(OutputQueue* queue) {
  std::lock_guard lock(m_mutex);
  if (queue == nullptr) std::cout << std::flush;
  m_queue = queue;
}

void TextReport::Emit(std::string text) {
  if (m_queue != nullptr) return m_queue->Push(std::move(text));
  // Once standard output has gone (EPIPE), every write fails at once.
  std::cout << text << std::flush;
  if (!std::cout) ++m_dropped;
}

// The array exists from the start, so a verb without events prints an empty list.
JsonReport::JsonReport(const std::string& verb) : m_doc{{"verb", verb}, {"events", nlohmann::json::array()}} {}

// The caller holds m_mutex.
void JsonReport::Event(nlohmann::json event) { m_doc["events"].push_back(std::move(event)); }

void JsonReport::Call(const server_calls::CallResult& result, const std::string& thread) {
  nlohmann::json event = server_calls::ToJsonValue(result);
  event["type"] = "call";
  event["thread"] = thread;
  std::lock_guard lock(m_mutex);
  Event(std::move(event));
}

void JsonReport::MainCall(const server_calls::CallResult& result) {
  // Call has released the lock before it is taken again, so another thread's event may come in
  // between. The result appears twice: as an event with type and thread, and bare under "call".
  Call(result);
  std::lock_guard lock(m_mutex);
  m_doc["call"] = server_calls::ToJsonValue(result);
}

void JsonReport::Say(const std::string& text) {
  std::lock_guard lock(m_mutex);
  Event({{"type", "message"}, {"text", text}});
}

void JsonReport::Line(const std::string& text) {
  std::lock_guard lock(m_mutex);
  Event({{"type", "text"}, {"text", text}});
}

void JsonReport::Section(const std::string& title) {
  std::lock_guard lock(m_mutex);
  Event({{"type", "section"}, {"title", title}});
}

void JsonReport::StrayDebug(const std::string& label, const std::string& line) {
  std::lock_guard lock(m_mutex);
  Event({{"type", "debug"}, {"thread", label}, {"text", line}});
}

void JsonReport::Answer(const std::string& key, const std::string& value, const std::string&) { Set(key, value); }

void JsonReport::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(m_mutex);
  m_doc[key] = std::move(value);
}

void JsonReport::Error(const std::string& message) {
  std::lock_guard lock(m_mutex);
  PrintError(message);
  m_doc["error"] = message;
}

int JsonReport::Finish(int status) {
  std::lock_guard lock(m_mutex);
  m_doc["status"] = status;
  std::cout << m_doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  if (!std::cout) SayDropped(1);
  return status;
}

}  // namespace host
