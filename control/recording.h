// A recording's text, written by the recorder and read by a replay: one
// fact, one place. A recording is
//
//   handset-recording 1                 the format and its version
//   host serve monitor                  how the recorded handset was run
//   handset-snapshot 1                  the snapshot of the start (snapshot.h),
//   ...                                 up to and with its "end registry"
//   end registry
//   0.015002 slide {"out":true}         one event a line: seconds since the
//   0.015310 line {"thread":1,...}      start, its kind and its JSON
//
// Changes are the control endpoint's requests, each kind a route with the
// route's own body: what a replay sends. Observations are what the servers
// said: a debug line with its thread (numbered in order of appearance), and
// a call's answer. Blank lines and lines beginning with '#' are comments.
#ifndef HANDSET_CONTROL_RECORDING_H
#define HANDSET_CONTROL_RECORDING_H

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api.h"
#include "handset_running.h"

namespace handset::control::recording {

constexpr const char* kHeader = "handset-recording";
constexpr int kVersion = 1;

// How the recorded handset was run, and so how a replay runs its own:
//   serve                  handset serve with no monitor of its own
//   serve monitor          handset serve whose monitor began with the recording
//   serve monitor running  handset serve whose monitor was waiting already
//   application            a host started with HANDSET_CONTROL (replayed with
//                          -- COMMAND, against the application)
constexpr const char* kHosts[] = {"serve", "serve monitor", "serve monitor running", "application"};
inline bool KnownHost(std::string_view host) {
  for (const char* h : kHosts)
    if (host == h) return true;
  return false;
}

enum class Kind {
  // Changes, each a route of the endpoint.
  Slide,
  Remove,
  Restore,
  Fault,
  Set,
  Delete,
  DeleteKey,
  Registry,
  Snapshot,
  Call,
  // Observations.
  Line,
  Answer,
  Dropped,  // lines the recorder lost (its queue was full)
};

struct Event {
  double seconds = 0;
  Kind kind = Kind::Line;
  nlohmann::json body;
};

const char* KindName(Kind kind);
bool IsChange(Kind kind);

// One event as its line, without the line end.
std::string Format(double seconds, Kind kind, const nlohmann::json& body);
// The event of a line, checked against the handset's own tables (its
// devices, roots, value types, the servers' methods and their arguments);
// false with the reason (the caller adds FILE:LINE).
bool Parse(std::string_view line, Event& event, std::string& error);

// The change made from outside as the event that makes it again.
Event ChangeEvent(const OutsideChange& change);
// The endpoint's request that makes a change event (its body, or its query
// for the deletions); a call's "id" is the recording's and is left out.
Request RequestOf(const Event& event);

}  // namespace handset::control::recording

#endif  // HANDSET_CONTROL_RECORDING_H
