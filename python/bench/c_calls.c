/* The Python benchmark's C side: the same calls as the Python side makes,
 * timed in C loops on the same object, the same libraries and the same
 * process, so that each Python figure has its C figure from the same run.
 * python_bench.py builds it with the system's C compiler and loads it with
 * ctypes; the functions it times come in as addresses, so that nothing here
 * links against the project. */
#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef int32_t (*QueryDwordFn)(void* self, uint32_t* pValue);
typedef int32_t (*GetSensorFn)(void* self, uint32_t dwSensorType, uint32_t* pEnable, uint32_t* pResult);
typedef void (*SinkFn)(void* user, const uint16_t* text, size_t length);
typedef void (*SetSinkFn)(SinkFn sink, void* user);
typedef uint32_t (*StartFn)(const char* profile, char* error, size_t error_size);
typedef void (*StopFn)(void);

static double NowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* The function in slot `slot` of a COM object's method table. */
static void* Slot(void* object, int slot) { return (*(void***)object)[slot]; }

static void Discard(void* user, const uint16_t* text, size_t length) {
  (void)user;
  (void)text;
  (void)length;
}

/* Nanoseconds per IHivegate::QueryDriverDword. */
double bench_query_dword(void* object, int slot, long calls) {
  QueryDwordFn fn = (QueryDwordFn)Slot(object, slot);
  uint32_t value;
  double start = NowNs();
  for (long i = 0; i < calls; ++i) fn(object, &value);
  return (NowNs() - start) / (double)calls;
}

/* Nanoseconds per IQuillonLink::GetSensor(1), its debug lines going to a
 * sink that discards them; the caller puts its own sink back. */
double bench_get_sensor(void* object, int slot, void* set_sink, long calls) {
  GetSensorFn fn = (GetSensorFn)Slot(object, slot);
  uint32_t enable, result;
  ((SetSinkFn)set_sink)(Discard, NULL);
  double start = NowNs();
  for (long i = 0; i < calls; ++i) fn(object, 1, &enable, &result);
  return (NowNs() - start) / (double)calls;
}

/* Nanoseconds per handset_start on the default profile and handset_stop;
 * a negative number when a start fails. */
double bench_start_stop(void* start_fn, void* stop_fn, long rounds) {
  char error[256];
  double start = NowNs();
  for (long i = 0; i < rounds; ++i) {
    if (((StartFn)start_fn)(NULL, error, sizeof(error)) != 0) return -1.0;
    ((StopFn)stop_fn)();
  }
  return (NowNs() - start) / (double)rounds;
}
