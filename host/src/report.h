// What the handset command tells its user, in one of two forms: lines for
// people, printed as they happen, or one JSON document for scripts, printed
// when the verb ends. Calls, messages, section titles and stray debug lines
// are events in the order they happened; the monitor's thread reports too.
#ifndef HOST_REPORT_H
#define HOST_REPORT_H

#include <nlohmann/json.hpp>
#include <string>

#include "server_calls.h"

namespace host {

class Report {
 public:
  // JSON for the verb named; set once, before anything is reported.
  static void UseJson(const std::string& verb);
  static bool Json();

  // A call made on `thread` ("main", or "monitor": printed with a mark).
  static void Call(const server_calls::CallResult& result, const std::string& thread = "main");
  // The call the verb was asked for; the document carries it as "call".
  static void MainCall(const server_calls::CallResult& result);
  // "handset: TEXT".
  static void Say(const std::string& text);
  // A line of a verb's own text, as it is.
  static void Line(const std::string& text);
  static void Section(const std::string& title);
  // A debug line that no call collected, from the thread with this label.
  static void StrayDebug(const std::string& label, const std::string& line);
  // A field of the document itself (JSON only).
  static void Set(const std::string& key, nlohmann::json value);
  // An error that ends the verb: one line on standard error and, for JSON,
  // the document with "error" set.
  static void Error(const std::string& message);
  // Ends the verb: the JSON document with its status, on standard output.
  static int Finish(int status);
};

}  // namespace host

#endif  // HOST_REPORT_H
