// The C API's failure state: each call's code and its one-line explanation
// (handset_last_error_text), and the codes' names.
#include <cstdio>

#include "c_api.h"
#include "handset_barrier.h"
#include "profile_text.h"
#include "zvdriver.h"

// The C functions are defined inside the namespace, whose helpers they use;
// with C linkage they are the functions handset.h declares, and HANDSET_API
// on each definition keeps them exported.
namespace handset {

// The named codes are the platform's own error values.
static_assert(HANDSET_ERR_NOT_FOUND == ERROR_FILE_NOT_FOUND && HANDSET_ERR_ACCESS_DENIED == ERROR_ACCESS_DENIED &&
              HANDSET_ERR_NOT_READY == ERROR_NOT_READY && HANDSET_ERR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER &&
              HANDSET_ERR_INSUFFICIENT_BUFFER == ERROR_INSUFFICIENT_BUFFER &&
              HANDSET_ERR_ALREADY_EXISTS == ERROR_ALREADY_EXISTS);
static_assert(HANDSET_ERR_NOT_FOUND == kRegNotFound && HANDSET_ERR_BAD_ROOT == kRegBadRoot &&
              HANDSET_ERR_INVALID_PARAMETER == kRegBadText && HANDSET_ERR_TYPE_MISMATCH == kRegTypeMismatch &&
              HANDSET_ERR_ACCESS_DENIED == kRegAccessDenied);
// The value types are the platform's numbers.
static_assert(HANDSET_REG_SZ == static_cast<uint32_t>(Registry::Type::String) &&
              HANDSET_REG_EXPAND_SZ == static_cast<uint32_t>(Registry::Type::ExpandString) &&
              HANDSET_REG_BINARY == static_cast<uint32_t>(Registry::Type::Binary) &&
              HANDSET_REG_DWORD == static_cast<uint32_t>(Registry::Type::Dword) &&
              HANDSET_REG_DWORD_BIG_ENDIAN == static_cast<uint32_t>(Registry::Type::DwordBigEndian) &&
              HANDSET_REG_MULTI_SZ == static_cast<uint32_t>(Registry::Type::MultiString) &&
              HANDSET_REG_QWORD == static_cast<uint32_t>(Registry::Type::Qword));

// The explanation of this thread's last failed call; or, when memory ran
// out while it was recorded, a text of static storage.
thread_local std::string t_lastError;
thread_local const char* t_fixedError = nullptr;

void SetError(char* error, size_t size, const std::string& text) {
  t_fixedError = nullptr;
  t_lastError = text;
  if (error == nullptr || size == 0) return;
  std::snprintf(error, size, "%s", text.c_str());
}

// A failure with its one-line explanation, kept for handset_last_error_text.
uint32_t Fail(uint32_t code, const std::string& text) {
  t_fixedError = nullptr;
  t_lastError = text;
  return code;
}

void KeepLastError(const std::string& text) {
  t_fixedError = nullptr;
  t_lastError = text;
}

uint32_t Succeed() {
  t_fixedError = nullptr;
  t_lastError.clear();
  return HANDSET_OK;
}

const char* const kNotRunning = "the handset is not running (handset_start first)";

std::string Quoted(const char* text) { return std::string("\"") + text + "\""; }

void FailedWith(uint32_t code, const char* what) noexcept {
  t_fixedError = code == HANDSET_ERR_NOT_ENOUGH_MEMORY ? "out of memory" : "a library failed inside the call";
  t_lastError.clear();
  if (code == HANDSET_ERR_NOT_ENOUGH_MEMORY) return;
  try {
    t_lastError = std::string("a library failed inside the call: ") + what;
    t_fixedError = nullptr;
  } catch (...) {
  }
}

extern "C" HANDSET_API const char* handset_last_error_text(void) {
  return t_fixedError != nullptr ? t_fixedError : t_lastError.c_str();
}

extern "C" HANDSET_API const char* handset_error_name(uint32_t code) {
  switch (code) {
    case HANDSET_OK: return "HANDSET_OK";
    case HANDSET_ERR_NOT_FOUND: return "HANDSET_ERR_NOT_FOUND";
    case HANDSET_ERR_ACCESS_DENIED: return "HANDSET_ERR_ACCESS_DENIED";
    case HANDSET_ERR_NOT_ENOUGH_MEMORY: return "HANDSET_ERR_NOT_ENOUGH_MEMORY";
    case HANDSET_ERR_FAILURE: return "HANDSET_ERR_FAILURE";
    case HANDSET_ERR_BAD_ROOT: return "HANDSET_ERR_BAD_ROOT";
    case HANDSET_ERR_NOT_READY: return "HANDSET_ERR_NOT_READY";
    case HANDSET_ERR_INVALID_PARAMETER: return "HANDSET_ERR_INVALID_PARAMETER";
    case HANDSET_ERR_INSUFFICIENT_BUFFER: return "HANDSET_ERR_INSUFFICIENT_BUFFER";
    case HANDSET_ERR_BUSY: return "HANDSET_ERR_BUSY";
    case HANDSET_ERR_ALREADY_EXISTS: return "HANDSET_ERR_ALREADY_EXISTS";
    case HANDSET_ERR_TYPE_MISMATCH: return "HANDSET_ERR_TYPE_MISMATCH";
  }
  return "HANDSET_ERR_UNKNOWN";
}

}  // namespace handset
