// A snapshot: everything the handset's behaviour depends on, as one text
// that reads and diffs well, written and read here for every door.
//
//   handset-snapshot 1
//   keyboard out                        the keyboard's position (in or out)
//   pending-slide out                   a slide no wait has seen yet (if any)
//   absent \ZVV0:                       a device taken away (one line each)
//   fault \ZVR0: code 0x0 error 31 delay 200
//                                       a device's fault (one line each)
//   registry                            the registry as .reg text (UTF-8) up to
//   Windows Registry Editor Version 5.00
//   ...
//   end registry
//
// The first line names the format and its version. Blank lines and lines
// beginning with '#' before "registry" are comments. The registry holds the
// rest of the state: sensors, launch counts, versions, applications and the
// keyboard's IsSlideOut (which the keyboard line sets when they differ).
// "registry unterminated" says that the text's last line has no line end.
#ifndef HANDSET_SNAPSHOT_H
#define HANDSET_SNAPSHOT_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "running.h"

namespace handset {

struct Snapshot {
  std::optional<bool> keyboardOut;
  std::optional<bool> pendingSlide;  // out (true) or in
  std::vector<std::string> absent;   // devices taken away
  std::vector<DeviceFault> faults;
  Registry registry;
};

constexpr const char* kSnapshotHeader = "handset-snapshot";
constexpr int kSnapshotVersion = 1;

// The running handset's own snapshot is taken by TakeSnapshot
// (handset_running.h).

// Reads a snapshot's text; the lines of `text` are numbered from
// `firstLine` in an error, "SOURCE:LINE: ...".
bool ParseSnapshot(std::string_view text, const std::string& source, size_t firstLine, Snapshot& out,
                   std::string& error);
// Makes the running handset the snapshot's, as one step: a caller of the
// C API sees the handset before or after it, never between. A HANDSET_ERR_
// code, with its explanation for handset_last_error_text.
uint32_t LoadSnapshot(const Snapshot& snapshot, const std::string& text);

}  // namespace handset

#endif  // HANDSET_SNAPSHOT_H
