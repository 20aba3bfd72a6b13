// The library's entry points in a build without the control endpoint (no
// Boost.Beast for the target): the handset starts and stops alone, and the
// endpoint functions say there is none.
#include <cstdio>

#include "handset.h"
#include "handset_barrier.h"
#include "running.h"

extern "C" uint32_t handset_serve(const char*, char* url, size_t url_size) {
  return handset::CatchCode([&]() -> uint32_t {
    if (url != nullptr && url_size != 0)
      std::snprintf(url, url_size, "%s", "this build of the handset has no control endpoint");
    return ERROR_NOT_SUPPORTED;
  });
}

extern "C" void handset_serve_stop(void) {
  handset::CatchVoid([&]() {});
}

extern "C" uint32_t handset_start(const char* profile_path, char* error, size_t error_size) {
  return handset::CatchCode(error, error_size,
                            [&]() -> uint32_t { return handset::StartHandset(profile_path, error, error_size); });
}

extern "C" void handset_stop(void) {
  handset::CatchVoid([&]() { handset::StopHandset(); });
}
