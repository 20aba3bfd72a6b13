/* The call library's C bridge for scripts: what a host in another language
 * needs of it when it calls the servers through their exports itself (the
 * Python package does): the one rendering of a call, the escaping of a debug
 * line and the names of HRESULTs, through plain C. libhandset exports them
 * wherever it is built with the control endpoint, beside handset.h's
 * functions (handset_methods_json, the method table, among them). Texts are
 * UTF-8; each answer is kept in storage of the calling thread until its next
 * call of the same function, and is NULL when the call cannot answer (memory
 * ran out). */
#ifndef CALLS_SCRIPT_API_H
#define CALLS_SCRIPT_API_H

#include <stdint.h>

#if defined(_WIN32) && defined(HANDSET_BUILDING)
#define SCRIPT_API __declspec(dllexport)
#elif defined(_WIN32)
#define SCRIPT_API __declspec(dllimport)
#elif defined(HANDSET_BUILDING)
#define SCRIPT_API __attribute__((visibility("default")))
#else
#define SCRIPT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A call as the handset command prints it, from the call's JSON (the object
 * of the command's --json and of POST /api/call), its first line marked with
 * `thread` unless that is NULL or "main"; NULL for JSON that is no call. */
SCRIPT_API const char* handset_render_call(const char* call_json, const char* thread);
/* A debug line with its control characters escaped as the command prints
 * them. */
SCRIPT_API const char* handset_escape_controls(const char* utf8);
/* "S_OK", "E_INVALIDARG", ... or "0x%08X". */
SCRIPT_API const char* handset_hresult_name(uint32_t hr);

#ifdef __cplusplus
}
#endif

#endif /* CALLS_SCRIPT_API_H */
