// libFuzzer target: the simulated handset's .reg reader and writer. A text
// either loads, and then writes out again byte for byte, or is refused with
// a message naming the line; nothing in between. Values set on a loaded text
// write out as text that loads with those values, and the same changes
// applied to a fresh load of the text (as a save does) give the same bytes.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "registry.h"

namespace {

constexpr DWORD HKCU = 0x80000001;
constexpr DWORD HKLM = 0x80000002;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_regfile: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The registries live on the heap. A thread's cached number read names its
  // registry by address; on the stack, whether this input's registry sits
  // where an earlier one's did would depend on the stack's alignment at
  // start-up, which address randomisation varies (frames that align their
  // locals to 32 bytes move by 16 bytes or not), and with it which
  // comparisons run. Heap blocks come and go in the same order every run.
  auto owned = std::make_unique<handset::Registry>();
  handset::Registry& registry = *owned;
  std::string error;
  if (!handset::Registry::Parse(text, "fuzz.reg", registry, error)) {
    Check(error.rfind("fuzz.reg:", 0) == 0, "a refusal does not name the file");
    return 0;
  }
  Check(registry.ToRegText() == text, "untouched text was not written back byte for byte");

  // One value that may be in the text already, one in a key of its own.
  registry.SetString(HKLM, u"Software\\Zorvane\\Versions", u"Radio", u"a \"quoted\" \\ text \U0001F600");
  registry.SetDword(HKCU, u"Software\\Fuzz", u"Count", 0xDEADBEEF);
  std::string written = registry.ToRegText();
  auto ownedAgain = std::make_unique<handset::Registry>();
  handset::Registry& again = *ownedAgain;
  if (!handset::Registry::Parse(written, "written.reg", again, error)) {
    std::fprintf(stderr, "written text does not load: %s\n", error.c_str());
    std::abort();
  }
  Check(again.ToRegText() == written, "written text does not write back byte for byte");
  handset::WString radio;
  DWORD count = 0;
  Check(again.GetString(HKLM, u"software\\zorvane\\versions", u"RADIO", radio) == handset::kRegOk &&
            radio == u"a \"quoted\" \\ text \U0001F600",
        "a text value did not read back");
  Check(again.GetDword(HKCU, u"Software\\Fuzz", u"Count", count) == handset::kRegOk && count == 0xDEADBEEF,
        "a number did not read back");

  auto ownedOnDisk = std::make_unique<handset::Registry>();
  handset::Registry& onDisk = *ownedOnDisk;
  Check(handset::Registry::Parse(text, "fuzz.reg", onDisk, error), "the text no longer loads");
  uint64_t mark = 0;
  Check(registry.Rebase(&onDisk, mark) == written, "changes applied to a fresh load give other bytes");
  return 0;
}
