// The debug output of the handset command's process, taken from the
// platform's sink: a line written while its thread collects belongs to the
// call that wrote it (host_call.h gathers them around each call); any other
// line is reported at once as a stray one, marked with its thread's label.
// Installed by the verbs that start the handset, for as long as it runs.
#ifndef HOST_DEBUG_LINES_H
#define HOST_DEBUG_LINES_H

#include <string>
#include <vector>

namespace host {

class Report;

class DebugLines {
 public:
  // From now on the process's debug lines come here; stray ones go to
  // `report`, which must outlive the Uninstall.
  static void Install(Report& report);
  static void Uninstall();
  // Starts collecting on this thread.
  static void Collect();
  // The lines collected on this thread since Collect; collecting ends.
  static std::vector<std::string> Take();
  // Lines of this thread, when not collected, are reported with this label.
  static void Label(const std::string& label);
};

}  // namespace host

#endif  // HOST_DEBUG_LINES_H
