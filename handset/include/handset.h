/* The simulated handset: the maker's four drivers ("ZVU0:", "KBD1:", "\ZVR0:",
 * "\ZVV0:") over one simulated registry, registered with the platform
 * stand-in in this process. A C API with plain C types, for hosts in any
 * language (C, C#, Python). Texts are UTF-8. Functions that can fail return
 * HANDSET_OK (0) or one of the HANDSET_ERR_ codes below, which are the
 * platform's own error values; each failure leaves a one-line explanation,
 * readable with handset_last_error_text() and, where an error text buffer is
 * given, copied into it too. */
#ifndef HANDSET_H
#define HANDSET_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(HANDSET_BUILDING)
#define HANDSET_API __declspec(dllexport)
#elif defined(_WIN32)
#define HANDSET_API __declspec(dllimport)
#elif defined(HANDSET_BUILDING)
#define HANDSET_API __attribute__((visibility("default")))
#else
#define HANDSET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Every code a function of this header returns. */
#define HANDSET_OK 0u
#define HANDSET_ERR_NOT_FOUND 2u         /* no such profile file, device, key or value */
#define HANDSET_ERR_ACCESS_DENIED 5u     /* a profile that cannot be read or saved, a root key deleted */
#define HANDSET_ERR_NOT_ENOUGH_MEMORY 8u /* memory ran out inside the call */
#define HANDSET_ERR_BAD_ROOT 6u          /* not one of the four registry roots */
#define HANDSET_ERR_NOT_READY 21u        /* the handset is not running */
#define HANDSET_ERR_FAILURE 31u          /* a library failed inside the call (the text says how) */
#define HANDSET_ERR_INVALID_PARAMETER                                                                   \
  87u                                        /* a null or out-of-range argument, an unreadable profile, \
                                                a text a profile cannot hold */
#define HANDSET_ERR_INSUFFICIENT_BUFFER 122u /* the buffer is too small for the text */
#define HANDSET_ERR_BUSY 170u                /* objects of a server outlived the handset (ERROR_BUSY) */
#define HANDSET_ERR_ALREADY_EXISTS 183u      /* the handset is running already */
#define HANDSET_ERR_TYPE_MISMATCH 1629u      /* the value is of the other type */

/* The explanation of this thread's last failure of a function of this
 * header, "" after a success; valid until the thread's next call. */
HANDSET_API const char* handset_last_error_text(void);
/* "HANDSET_ERR_NOT_FOUND" and so on; "HANDSET_ERR_UNKNOWN" for any other code
 * (static storage). */
HANDSET_API const char* handset_error_name(uint32_t code);

/* Starts the handset on a registry export file, or on the built-in default
 * profile when `profile_path` is NULL. Nothing is half-loaded: on a bad file
 * the handset stays stopped. */
HANDSET_API uint32_t handset_start(const char* profile_path, char* error, size_t error_size);
/* Removes the drivers and releases every event they hold: a wait on a key
 * event registered with the keypad fails, as a wait on a handle closed under
 * it would. Then the servers' modules that class keys loaded are closed, so
 * that the next handset of the process starts from freshly loaded ones (and
 * an event a closed module left open is no longer found by its name); a
 * stop that ended a wait first gives the waiting threads up to two seconds
 * to return from the servers. Call it when no other thread is inside a
 * server's code. */
HANDSET_API void handset_stop(void);
/* handset_stop, then HANDSET_ERR_BUSY, naming each module, when objects of a
 * server were still alive: that module stays loaded, with its state. */
HANDSET_API uint32_t handset_stop_checked(char* error, size_t error_size);
HANDSET_API int handset_running(void);

/* Saves the registry's changes to a profile. Under an exclusive lock on a
 * lock file beside it (".NAME.lock"), the profile is read as it is on disk
 * now and only the values this handset set since its last save are applied
 * to it: values other processes saved meanwhile stay, and of two saves of one
 * value the later wins. Everything else in the file stays byte for byte. The
 * bytes go to a hidden temporary file beside the profile (".NAME.tmp-...")
 * renamed over it, so it is never left half-written; a symbolic link is
 * followed, and the file keeps its mode and, where allowed, its owner. */
HANDSET_API uint32_t handset_save(const char* path, char* error, size_t error_size);
/* 0 when a profile could be saved at `path`; otherwise an error for a
 * read-only profile or a missing or unwritable folder, naming `path`. Asked
 * before a session starts, so that nothing is done that could not be kept. */
HANDSET_API uint32_t handset_check_profile(const char* path, char* error, size_t error_size);
/* 1 when the registry changed since it was loaded or saved. */
HANDSET_API int handset_registry_changed(void);
/* Faults on demand: the device ("\\ZVR0:", ...) answers requests with this
 * control code (0: every request) by waiting delay_ms, then failing with
 * `error` as the last error (0: not failing, only slow), until cleared. A
 * new fault replaces the old. HANDSET_ERR_NOT_FOUND for an unknown device,
 * HANDSET_ERR_INVALID_PARAMETER for neither an error nor a delay, or a delay
 * over HANDSET_MAX_FAULT_DELAY_MS (a request of a slow device holds its
 * caller at most a minute). */
#define HANDSET_MAX_FAULT_DELAY_MS 60000u
HANDSET_API uint32_t handset_set_fault(const char* device, uint32_t code, uint32_t error, uint32_t delay_ms);
HANDSET_API uint32_t handset_clear_fault(const char* device);
/* Saves the handset's changes to `path` on its own, once a burst of changes
 * has been quiet for `delay_ms` (0: at once), and at the latest once the
 * first change not saved yet has waited `max_delay_ms` (never less than
 * `delay_ms`), so that a steady stream of changes is saved too; through the
 * same locked, merging save as handset_save. A failed save is tried again,
 * after a pause that doubles from 100 ms to 5 s, until one succeeds; the
 * first failure, a new reason and the recovery are each written once on
 * standard error. A new call replaces the old; NULL stops it, and so does
 * handset_stop (a host still saves at its end). */
HANDSET_API uint32_t handset_autosave_within(const char* path, uint32_t delay_ms, uint32_t max_delay_ms);
/* handset_autosave_within with a maximum delay of 1000 ms (or `delay_ms`
 * when that is longer). */
HANDSET_API uint32_t handset_autosave(const char* path, uint32_t delay_ms);
/* How many saves of the running handset failed in a row (0: the last one
 * succeeded, or none was made); with the reason of the last and, in
 * milliseconds since the epoch, when the first of them failed. */
HANDSET_API uint32_t handset_save_failures(char* reason, size_t reason_size, uint64_t* since_ms);
/* Saves at once to the handset_autosave path; the bytes are on disk (file
 * and folder synced) when it returns HANDSET_OK. HANDSET_ERR_NOT_FOUND when
 * there is no such path. */
HANDSET_API uint32_t handset_save_now(char* error, size_t error_size);
/* How many values were set since the registry was loaded or saved. */
HANDSET_API uint32_t handset_unsaved_changes(void);
/* The registry's root keys as the handset's C API numbers them: the index
 * (0 to 3) of a full or short name ("HKEY_LOCAL_MACHINE", "HKLM", any case),
 * or HANDSET_ERR_BAD_ROOT for another name; and the full name (or, with
 * short_form non-zero, the short name) of an index (static storage), or NULL
 * past the last. */
HANDSET_API uint32_t handset_root_index(const char* name);
HANDSET_API const char* handset_root_name(uint32_t index, int short_form);
/* The built-in default profile as export text (static storage). */
HANDSET_API const char* handset_default_profile(void);

/* Slides the hardware keyboard out (non-zero) or in: updates IsSlideOut,
 * records the event data (bit 0 = out) and signals every registered key
 * event. */
HANDSET_API uint32_t handset_slide_keyboard(int out);
/* How many key-notification registrations the keypad has received. */
HANDSET_API uint32_t handset_key_registrations(void);

/* Takes a device away (opens then fail) or brings it back; names as the
 * servers open them, e.g. "\\ZVV0:". */
HANDSET_API uint32_t handset_remove_device(const char* name);
HANDSET_API uint32_t handset_restore_device(const char* name);

/* Registry values; root is an index: 0 HKEY_CLASSES_ROOT, 1 HKEY_CURRENT_USER,
 * 2 HKEY_LOCAL_MACHINE, 3 HKEY_USERS. */
HANDSET_API uint32_t handset_get_dword(uint32_t root, const char* key_path, const char* value_name, uint32_t* value);
HANDSET_API uint32_t handset_set_dword(uint32_t root, const char* key_path, const char* value_name, uint32_t value);
/* Copies a text value with its terminating zero into `buffer`. `needed`, when
 * not NULL, receives the bytes the text takes with its zero (0 when there is
 * no such text); HANDSET_ERR_INSUFFICIENT_BUFFER when it exceeds
 * `buffer_size`, the buffer left as it was. A NULL buffer of size 0 asks for
 * the size only. */
HANDSET_API uint32_t handset_get_string(uint32_t root, const char* key_path, const char* value_name, char* buffer,
                                        size_t buffer_size, size_t* needed);
HANDSET_API uint32_t handset_set_string(uint32_t root, const char* key_path, const char* value_name, const char* value);

/* Values of every type. A value has a type, numbered as on the platform,
 * and bytes as the platform holds them: REG_DWORD four bytes, little-endian;
 * REG_DWORD_BIG_ENDIAN four, big-endian; REG_QWORD eight, little-endian;
 * texts (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) UTF-16LE with their
 * terminating zeros, whatever the profile's encoding; any other type, and
 * any other number, its bytes as they are. handset_get_string reads a REG_SZ
 * or REG_EXPAND_SZ (its %...% as written), handset_get_dword a REG_DWORD of
 * four bytes; another type is HANDSET_ERR_TYPE_MISMATCH, as the drivers
 * answer it. */
#define HANDSET_REG_NONE 0u
#define HANDSET_REG_SZ 1u
#define HANDSET_REG_EXPAND_SZ 2u
#define HANDSET_REG_BINARY 3u
#define HANDSET_REG_DWORD 4u
#define HANDSET_REG_DWORD_BIG_ENDIAN 5u
#define HANDSET_REG_LINK 6u
#define HANDSET_REG_MULTI_SZ 7u
#define HANDSET_REG_RESOURCE_LIST 8u
#define HANDSET_REG_FULL_RESOURCE_DESCRIPTOR 9u
#define HANDSET_REG_RESOURCE_REQUIREMENTS_LIST 10u
#define HANDSET_REG_QWORD 11u
/* "REG_SZ" and so on (static storage); NULL for a number the platform names
 * no type by. */
HANDSET_API const char* handset_value_type_name(uint32_t type);
/* Copies a value's bytes into `data` and its type into `*type` (when not
 * NULL). `needed`, when not NULL, receives the number of bytes (0 when there
 * is no such value); HANDSET_ERR_INSUFFICIENT_BUFFER when it exceeds
 * `data_size`, the buffer left as it was and `*type` set. A NULL buffer of
 * size 0 asks for the type and size only. */
HANDSET_API uint32_t handset_get_value(uint32_t root, const char* key_path, const char* value_name, uint32_t* type,
                                       void* data, size_t data_size, size_t* needed);
/* Sets a value of any type and bytes, creating its key when it is missing.
 * A profile saved keeps a changed value's line in its form where the new
 * value allows ("text", dword:, hex: or hex(N):); a REGEDIT4 profile holds
 * only texts of Windows-1252 characters (HANDSET_ERR_INVALID_PARAMETER). */
HANDSET_API uint32_t handset_set_value(uint32_t root, const char* key_path, const char* value_name, uint32_t type,
                                       const void* data, size_t size);
/* Deletes a value, or a key with every key and value below it (a root key
 * cannot be deleted: HANDSET_ERR_ACCESS_DENIED); HANDSET_ERR_NOT_FOUND when
 * there is no such value, or neither such a key nor any key below it. A save
 * takes their lines out of the profile. */
HANDSET_API uint32_t handset_delete_value(uint32_t root, const char* key_path, const char* value_name);
HANDSET_API uint32_t handset_delete_key(uint32_t root, const char* key_path);
/* Listings: a key (root index and path as its first line writes it), and a
 * value with its name ("" for the default value), type and bytes. Each
 * listing is a copy taken when it starts, so a callback may call this API;
 * a callback that returns non-zero stops it, and the listing returns that. */
typedef uint32_t (*handset_key_fn)(void* context, uint32_t root, const char* key_path);
typedef uint32_t (*handset_value_fn)(void* context, uint32_t root, const char* key_path, const char* value_name,
                                     uint32_t type, const void* data, size_t size);
/* The values of one key in the registry's order: those of the profile where
 * it has them, then those set since in the order first set.
 * HANDSET_ERR_NOT_FOUND when neither the key nor any key below it exists. */
HANDSET_API uint32_t handset_list_values(uint32_t root, const char* key_path, handset_value_fn on_value, void* context);
/* Every key, in the order a save writes them, each followed by its values;
 * either callback may be NULL. */
HANDSET_API uint32_t handset_list_registry(handset_key_fn on_key, handset_value_fn on_value, void* context);

/* The registry as export text (UTF-8, whatever the profile's encoding), in
 * storage of the calling thread until its next call; NULL when the handset
 * is not running. */
HANDSET_API const char* handset_registry_text(void);

/* How often the version driver has launched this application. */
HANDSET_API uint32_t handset_launch_count(const char* app);

/* The control endpoint: HTTP and JSON on the loopback address for the
 * handset of this process (see the README for its routes). `address` is
 * "127.0.0.1:PORT" (port 0: any free port; NULL: the same). A random token
 * is made for it; `url` receives "http://127.0.0.1:PORT/?token=...", which
 * every request needs (as the query or as "Authorization: Bearer ..."), or
 * on failure a one-line explanation. With the environment variable
 * HANDSET_CONTROL=127.0.0.1:PORT, handset_start opens the endpoint itself
 * (writing its URL on standard error) and handset_stop closes it; a start
 * whose endpoint cannot be opened fails. */
HANDSET_API uint32_t handset_serve(const char* address, char* url, size_t url_size);
HANDSET_API void handset_serve_stop(void);
/* The one rule for a URL a client sends the token to: "http://", the host
 * 127.0.0.1 or localhost (the token never leaves this machine), a port from
 * 1 to 65535 and exactly one token=... of letters, digits and "-._~". Fills
 * the host, the port and the token; HANDSET_ERR_INVALID_PARAMETER with the
 * reason in `error` for any other URL. */
HANDSET_API uint32_t handset_parse_url(const char* url, char* host, size_t host_size, uint32_t* port, char* token,
                                       size_t token_size, char* error, size_t error_size);

/* What a host that calls the servers through their exports itself (the
 * Python package) needs besides, in builds with the control endpoint; the
 * call library's own C bridge (rendering a call, escaping a debug line,
 * naming an HRESULT) is declared in its script_api.h, and libhandset exports
 * it too. Texts are UTF-8. */
/* Both interfaces' methods in slot order and the registry's roots, as GET
 * /api/methods answers them, and besides: each server's "clsid" and "iid"
 * ("786AF457-1202-..."), "units", the buffer size of a text out-parameter,
 * "presets", the values an out-parameter holds before the call, {"dword",
 * "unit"}, and "valueFields", the value types that have a JSON field of their
 * own (static storage). */
HANDSET_API const char* handset_methods_json(void);
/* The running handset's state as GET /api/state answers it (its "devices"
 * with each one's presence and fault among it), in storage of the calling
 * thread until its next call; NULL when it is not running. */
HANDSET_API const char* handset_state_json(void);

/* Snapshots: everything the handset's behaviour depends on as one text (the
 * README's "Snapshots" gives the format): the keyboard's position and a
 * slide no wait has seen yet, the devices taken away, the faults set, and
 * the registry as .reg text (sensors, launch counts and every other value
 * among it). The running handset's snapshot, in storage of the calling
 * thread until its next call; NULL when it is not running. */
HANDSET_API const char* handset_snapshot_text(void);
/* Reads a snapshot without loading it: HANDSET_ERR_INVALID_PARAMETER with
 * "SOURCE:LINE: ..." (the text's lines numbered from first_line, 0 or 1 for
 * the first) for a malformed one, an unknown version or a device that does
 * not exist. */
HANDSET_API uint32_t handset_check_snapshot(const char* text, const char* source, uint32_t first_line, char* error,
                                            size_t error_size);
/* Makes the running handset the snapshot's in one step: a caller of this
 * API sees it before or after, never between; the waits a pending slide of
 * the snapshot should wake are woken as a slide wakes them. A snapshot that
 * does not read changes nothing. */
HANDSET_API uint32_t handset_load_snapshot(const char* text, const char* source, char* error, size_t error_size);

/* Recordings, in builds with the control endpoint (the README's
 * "Recordings"): a snapshot of the start, then every change made from
 * outside and every debug line and endpoint call's answer, one line each
 * with its time, to a new file at `path` (an existing file is never
 * replaced). `host` says how the handset is run, for a replay: "serve",
 * "serve monitor", "serve monitor running" or "application"; NULL for the
 * one handset_record_host gave (by default "application"). The stop writes
 * what is queued and closes the file; `events`, when not NULL, receives how
 * many events it holds. handset_stop ends a recording too. */
HANDSET_API uint32_t handset_record_start(const char* path, const char* host, char* error, size_t error_size);
HANDSET_API uint32_t handset_record_stop(uint64_t* events, char* error, size_t error_size);
/* 1 while a recording is being made, with its events so far. */
HANDSET_API int handset_recording(uint64_t* events);
HANDSET_API void handset_record_host(const char* host);
/* One event line of a recording, read and checked against the handset's
 * tables (devices, roots, value types, the servers' methods and their
 * arguments), as JSON: {"seconds", "kind", "change", "body"} and, for a
 * change, "request": the endpoint's {"method", "target", "contentType",
 * "body"} that makes it again. NULL with the reason in `error` for a line
 * that does not read (the caller names FILE:LINE). In storage of the calling
 * thread until its next call. */
HANDSET_API const char* handset_recording_event(const char* line, char* error, size_t error_size);
/* The recording format's first line and version and the hosts a "host"
 * line may name: {"header", "version", "hosts"} (static storage). */
HANDSET_API const char* handset_recording_format(void);
/* 1 on a thread inside a call the control endpoint makes: the debug lines
 * it writes meanwhile are the call's answer's. */
HANDSET_API int handset_in_endpoint_call(void);

#ifdef __cplusplus
}
#endif

#endif /* HANDSET_H */
