// The C API's endpoint functions in a build without the control endpoint
// (no cpp-httplib for the target): they say so.
#include <cstdio>

#include "handset.h"
#include "running.h"

extern "C" uint32_t handset_serve(const char*, char* url, size_t url_size) {
  if (url != nullptr && url_size != 0)
    std::snprintf(url, url_size, "%s", "this build of the handset has no control endpoint");
  return ERROR_NOT_SUPPORTED;
}

extern "C" void handset_serve_stop(void) {}
