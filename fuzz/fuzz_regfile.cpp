// libFuzzer target: the simulated handset's .reg reader. A text either loads
// (and then writes out as text that loads to the same registry) or is refused
// with a message naming the line; nothing in between.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  handset::Registry registry;
  std::string error;
  if (!handset::Registry::Parse(text, "fuzz.reg", registry, error)) {
    if (error.rfind("fuzz.reg:", 0) != 0) std::abort();
    return 0;
  }
  std::string written = registry.ToRegText();
  handset::Registry again;
  if (!handset::Registry::Parse(written, "written.reg", again, error)) {
    std::fprintf(stderr, "written text does not load: %s\n", error.c_str());
    std::abort();
  }
  if (again.ToRegText() != written) std::abort();
  return 0;
}
