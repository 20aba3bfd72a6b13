// What the C API's sources share: the running handset with its drivers and
// saves under one lock, and the failure state of a call (its code and its
// one-line explanation for handset_last_error_text). Inside libhandset only.
#ifndef HANDSET_C_API_H
#define HANDSET_C_API_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "drivers.h"
#include "registry.h"

namespace handset {

// The four devices in their fixed order.
extern const char16_t* const kDeviceNames[4];

// A profile as this handset last read or wrote it. A save that finds the
// file so (the same path, size, modification time and hash of its bytes)
// need not read it again as a registry: see handset_save.
struct ProfileSeen {
  std::string path;  // empty: none
  uint64_t size = 0;
  std::filesystem::file_time_type modified;
  uint64_t hash = 0;
  uint64_t base = 0;  // the registry's Base() that the file is
};

// The saves of one running handset, one at a time, and the profile as they
// (or its start) left it.
struct Saves {
  std::mutex mutex;
  ProfileSeen seen;
  // The saves that failed in a row, the reason of the last and when the
  // first of them failed; none once a save succeeds. Under a mutex of their
  // own, so that asking never waits for a save.
  std::mutex statusMutex;
  uint32_t failures = 0;
  std::string failure;
  std::chrono::system_clock::time_point failingSince;
};

struct Running {
  std::shared_ptr<Handset> handset;
  std::map<WString, std::shared_ptr<FaultableDriver>> drivers;
  std::map<WString, bool> removed;
  std::shared_ptr<Saves> saves = std::make_shared<Saves>();
};

// The running handset, or null; under g_mutex.
extern std::recursive_mutex g_mutex;
extern Running* g_running;

// A failure's explanation, in the caller's buffer when there is one and for
// handset_last_error_text.
void SetError(char* error, size_t size, const std::string& text);
// A failure with its one-line explanation, kept for handset_last_error_text.
uint32_t Fail(uint32_t code, const std::string& text);
uint32_t Succeed();
// Puts back this thread's explanation a call made inside another replaced.
void KeepLastError(const std::string& text);
extern const char* const kNotRunning;
std::string Quoted(const char* text);

// The saver's end, before the handset stops (c_api_save.cpp).
void StopAutoSave();
// Where the profile at `path` is now, with the hash of the bytes just read
// from it or written to it (c_api_save.cpp).
ProfileSeen SeenNow(const std::string& path, uint64_t size, uint64_t hash, uint64_t base);

}  // namespace handset

#endif  // HANDSET_C_API_H
