// What the handset command tells its user, in one of two forms behind one
// interface: lines for people, printed as they happen (TextReport), or one
// JSON document for scripts, printed when the verb ends (JsonReport). main
// makes the one --json asks for and hands it to the verb. Calls, messages,
// section titles and stray debug lines are events in the order they
// happened; the monitor's thread reports too, so every method may be called
// from any thread.
#ifndef HOST_REPORT_H
#define HOST_REPORT_H

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "output_queue.h"
#include "server_calls.h"

namespace host {

class Report {
 public:
  virtual ~Report() = default;

  // A call made on `thread` ("main", or "monitor": printed with a mark).
  virtual void Call(const server_calls::CallResult& result, const std::string& thread = "main") = 0;
  // The call the verb was asked for; the document carries it as "call".
  virtual void MainCall(const server_calls::CallResult& result) = 0;
  // "handset: TEXT".
  virtual void Say(const std::string& text) = 0;
  // A line of a verb's own text, as it is.
  virtual void Line(const std::string& text) = 0;
  virtual void Section(const std::string& title) = 0;
  // A debug line that no call collected, from the thread with this label.
  virtual void StrayDebug(const std::string& label, const std::string& line) = 0;
  // What the verb is for, when it is one value (the profile, the version):
  // `text` as it is for people, `value` under `key` for scripts.
  virtual void Answer(const std::string& key, const std::string& value, const std::string& text) = 0;
  // A field of the document itself; lines have no place for it.
  virtual void Set(const std::string& key, nlohmann::json value) = 0;
  // An error that ends the verb: one line on standard error and, for JSON,
  // the document's "error".
  virtual void Error(const std::string& message) = 0;
  // Ends the verb: the JSON document with its status, on standard output.
  // Answers the status.
  virtual int Finish(int status) = 0;
  // From now on, lines for standard output go through `queue` (null: at
  // once again); a verb that must never wait for its output sets one.
  virtual void QueueOutput(OutputQueue* queue) { (void)queue; }

  // The line on standard error that says how many texts a closed standard
  // output did not take (none: no line).
  static void SayDropped(uint64_t dropped);

 protected:
  // The error line on standard error, the same in both forms.
  static void PrintError(const std::string& message);

  std::mutex m_mutex;
};

class TextReport final : public Report {
 public:
  void Call(const server_calls::CallResult& result, const std::string& thread = "main") override;
  void MainCall(const server_calls::CallResult& result) override;
  void Say(const std::string& text) override;
  void Line(const std::string& text) override;
  void Section(const std::string& title) override;
  void StrayDebug(const std::string& label, const std::string& line) override;
  void Answer(const std::string& key, const std::string& value, const std::string& text) override;
  void Set(const std::string& key, nlohmann::json value) override;
  void Error(const std::string& message) override;
  int Finish(int status) override;
  void QueueOutput(OutputQueue* queue) override;

 private:
  // Writes `text` to standard output, or queues it (under m_mutex).
  void Emit(std::string text);

  OutputQueue* m_queue = nullptr;
  uint64_t m_dropped = 0;  // texts standard output did not take
};

class JsonReport final : public Report {
 public:
  // The document of the verb named ("" when the command line was refused
  // before a verb could be run).
  explicit JsonReport(const std::string& verb);

  void Call(const server_calls::CallResult& result, const std::string& thread = "main") override;
  void MainCall(const server_calls::CallResult& result) override;
  void Say(const std::string& text) override;
  void Line(const std::string& text) override;
  void Section(const std::string& title) override;
  void StrayDebug(const std::string& label, const std::string& line) override;
  void Answer(const std::string& key, const std::string& value, const std::string& text) override;
  void Set(const std::string& key, nlohmann::json value) override;
  void Error(const std::string& message) override;
  int Finish(int status) override;

 private:
  void Event(nlohmann::json event);

  nlohmann::json m_doc;
};

}  // namespace host

#endif  // HOST_REPORT_H
