/* The C API of libceplatform, for hosts in other languages (C#, Python):
 * plain C types and stable names. Install a debug sink that receives every
 * debug message as UTF-16, read the verifier's counts, inject faults. */
#ifndef CEPLATFORM_C_H
#define CEPLATFORM_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(CEPLATFORM_BUILDING)
#define CEPLATFORM_C_API __declspec(dllexport)
#elif defined(_WIN32)
#define CEPLATFORM_C_API __declspec(dllimport)
#elif defined(CEPLATFORM_BUILDING)
#define CEPLATFORM_C_API __attribute__((visibility("default")))
#else
#define CEPLATFORM_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per message, from the thread that wrote it. `text` holds
 * `length` UTF-16 units and is not terminated. */
typedef void (*ceplat_debug_sink)(void* user, const uint16_t* text, size_t length);

/* A null sink restores the default one (UTF-8 lines on standard error). */
CEPLATFORM_C_API void ceplat_set_debug_sink(ceplat_debug_sink sink, void* user);

enum ceplat_count {
  CEPLAT_OPEN_DEVICES = 0,
  CEPLAT_OPEN_EVENTS = 1,
  CEPLAT_OPEN_CRITICAL_SECTIONS = 2,
  CEPLAT_DOUBLE_CLOSES = 3,
  CEPLAT_CLOSED_HANDLE_USES = 4,
  CEPLAT_INVALID_HANDLE_USES = 5,
  CEPLAT_CRITICAL_SECTION_MISUSES = 6,
  CEPLAT_BLOCKED_WAITS = 7 /* threads inside a wait now, not a misuse */
};

/* One of the verifier's counts; 0 for an unknown kind. */
CEPLATFORM_C_API uint64_t ceplat_count(int kind);

/* Make calls of `function` ("CreateFileW", ..., or "*") fail; see FailCall. */
CEPLATFORM_C_API void ceplat_fail_call(const char* function, uint32_t last_error, uint32_t count, uint32_t skip);
CEPLATFORM_C_API void ceplat_clear_faults(void);

#ifdef __cplusplus
}
#endif

#endif /* CEPLATFORM_C_H */
