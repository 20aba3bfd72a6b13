// The recorder: a recording (recording.h) of the handset of this process,
// to a new file. It begins with a snapshot taken in one step with the
// start, then every change made from outside (the handset's change
// observer, and the calls made through the endpoint, each with its answer)
// and every debug line, in the order they happened: a line and a change go
// through one queue, a line from the platform's debug tap on its writer's
// thread, a change on the changing thread, and a thread of the recorder's
// own writes them. A line written on the thread of an endpoint call, while
// it runs, belongs to the call's answer, which holds it already. The queue
// is bounded (kMaxQueuedBytes): what it cannot take is counted, and the
// count is written as a "dropped" event. Taking the queue's lock is all a
// writer of a debug line ever waits for.
#ifndef HANDSET_CONTROL_RECORDER_H
#define HANDSET_CONTROL_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace handset::control::recorder {

constexpr size_t kMaxQueuedBytes = 64u << 20;

// Starts a recording to a new file at `path` (an existing file is never
// replaced), described as made on `host` (recording.h; empty: the host's
// own, SetHost). A HANDSET_ERR_ code with `error` on failure.
uint32_t Start(const std::string& path, const std::string& host, std::string& error);
// Ends it: every event queued is written and the file closed. `events`
// receives how many were written; a write that failed fails the stop.
uint32_t Stop(uint64_t& events, std::string& path, std::string& error);
// Whether a recording is being made, and how many events it holds so far.
bool Recording(uint64_t* events, std::string* path);

// How this process's host describes itself in a recording started without
// a description (through the endpoint): "application" unless the host says
// otherwise (handset serve does).
void SetHost(const std::string& host);
// Whether this thread is inside an endpoint call (its lines are the call's).
bool InCall();

// A request the endpoint answers, while it is answered: the changes it
// makes come from outside the process. In an application's recording only
// those are changes (the application's own calls of the C API are what the
// application does, and it does them again when replayed).
class FromOutside {
 public:
  FromOutside();
  ~FromOutside();
  FromOutside(const FromOutside&) = delete;
  FromOutside& operator=(const FromOutside&) = delete;

 private:
  bool m_was;
};

// An endpoint call while it runs: recorded, with its answer, when a
// recording is being made; the lines its thread writes meanwhile are the
// answer's.
class CallRecord {
 public:
  CallRecord(const std::string& server, const std::string& method, const std::vector<std::string>& args);
  ~CallRecord();
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;
  void Answer(const nlohmann::json& answer);

 private:
  uint64_t m_id = 0;  // 0: not recorded
  bool m_was = false;
};

}  // namespace handset::control::recorder

#endif  // HANDSET_CONTROL_RECORDER_H
