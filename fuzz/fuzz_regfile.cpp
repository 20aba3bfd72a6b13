// libFuzzer target: the simulated handset's .reg reader and writer. A text
// either loads, and then writes out again byte for byte, or is refused with
// a message naming the line; nothing in between. What it holds reads the same
// from its UTF-8 form. Values of every type set, and values and keys deleted,
// on a loaded text write out as text that loads with those changes, and the
// same changes applied to a fresh load of the text (as a save does) give the
// same bytes; a later save that keeps its own document (the file as it last
// wrote it) ends where one that reads the file again would.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ceplatform_ext.h"
#include "registry.h"

namespace {

using handset::Registry;

constexpr DWORD HKCU = 0x80000001;
constexpr DWORD HKLM = 0x80000002;

void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_regfile: %s %s\n", what, detail.c_str());
  std::abort();
}

// The registries live on the heap. A thread's cached number read names its
// registry by address; on the stack, whether this input's registry sits
// where an earlier one's did would depend on the stack's alignment at
// start-up, which address randomisation varies (frames that align their
// locals to 32 bytes move by 16 bytes or not), and with it which
// comparisons run. Heap blocks come and go in the same order every run.
std::unique_ptr<Registry> Load(std::string_view text, const char* source, bool utf8 = false) {
  auto r = std::make_unique<Registry>();
  std::string error;
  bool ok = utf8 ? Registry::ParseUtf8(text, source, *r, error) : Registry::Parse(text, source, *r, error);
  if (!ok) return nullptr;
  return r;
}

// Everything a registry holds, keys in order with their values' types and
// bytes, as one text to compare.
std::string Contents(const Registry& r) {
  std::string out;
  for (const Registry::KeyValues& key : r.Keys()) {
    out += std::to_string(key.hKey) + ":" + ceplat::ToUtf8(key.path) + "\n";
    for (const Registry::Value& v : key.values)
      out += " " + ceplat::ToUtf8(v.name) + "=" + std::to_string(static_cast<uint32_t>(v.type)) + ":" + v.data + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto owned = std::make_unique<Registry>();
  Registry& registry = *owned;
  if (!Registry::Parse(text, "fuzz.reg", registry, error)) {
    Check(error.rfind("fuzz.reg:", 0) == 0, "a refusal does not name the file", error);
    return 0;
  }
  Check(registry.ToRegText() == text, "untouched text was not written back byte for byte");
  std::string contents = Contents(registry);
  auto fromUtf8 = Load(registry.ToUtf8Text(), "utf8.reg", true);
  Check(fromUtf8 != nullptr, "the UTF-8 form does not load");
  Check(Contents(*fromUtf8) == contents, "the UTF-8 form holds other values");

  // A value and a key of the text deleted; then a value of a key the text
  // may have and a key of its own, of each kind: a text (one every encoding
  // can hold), a number, bytes of a type taken from the input.
  std::vector<Registry::KeyValues> keys = registry.Keys();
  if (!keys.empty() && !keys[0].values.empty())
    Check(registry.DeleteValue(keys[0].hKey, keys[0].path, keys[0].values[0].name) == handset::kRegOk,
          "a value of the text could not be deleted");
  if (keys.size() > 1 && !keys[1].path.empty())
    Check(registry.DeleteKey(keys[1].hKey, keys[1].path) == handset::kRegOk, "a key of the text could not be deleted");
  const handset::WString quoted = u"a \"quoted\" \\ text \u00e9";
  Check(registry.SetString(HKLM, u"Software\\Zorvane\\Versions", u"Radio", quoted) == handset::kRegOk,
        "a text every encoding holds was refused");
  registry.SetDword(HKCU, u"Software\\Fuzz", u"Count", 0xDEADBEEF);
  auto type = static_cast<Registry::Type>(size > 0 ? data[0] % 13 : 3);
  std::string bytes(text.substr(0, 24));
  DWORD typed = registry.SetValue(HKCU, u"Software\\Fuzz", u"Typed", type, bytes);
  DWORD wide = registry.SetString(HKCU, u"Software\\Fuzz", u"Wide", u"\U0001F600");
  Check(typed == handset::kRegOk || typed == handset::kRegBadText, "a typed value was neither set nor refused");
  Check(wide == handset::kRegOk || wide == handset::kRegBadText, "a text was neither set nor refused");

  std::string written = registry.ToRegText();
  auto again = Load(written, "written.reg");
  if (again == nullptr) {
    Registry probe;
    Registry::Parse(written, "written.reg", probe, error);
    Check(false, "written text does not load:", error);
  }
  Check(again->ToRegText() == written, "written text does not write back byte for byte");
  Check(Contents(*again) == Contents(registry), "written text holds other values");
  handset::WString radio;
  DWORD count = 0;
  Check(again->GetString(HKLM, u"software\\zorvane\\versions", u"RADIO", radio) == handset::kRegOk && radio == quoted,
        "a text value did not read back");
  Check(again->GetDword(HKCU, u"Software\\Fuzz", u"Count", count) == handset::kRegOk && count == 0xDEADBEEF,
        "a number did not read back");
  Registry::Value value;
  if (typed == handset::kRegOk)
    Check(again->GetValue(HKCU, u"Software\\Fuzz", u"Typed", value) == handset::kRegOk && value.type == type &&
              value.data == bytes,
          "a typed value did not read back");

  auto onDisk = Load(text, "fuzz.reg");
  Check(onDisk != nullptr, "the text no longer loads");
  uint64_t mark = 0;
  std::string rebased;
  Check(registry.Rebase(onDisk.get(), mark, rebased, error) && rebased == written,
        "changes applied to a fresh load give other bytes");
  registry.MarkSaved(mark);

  // Saved; changed again. Keeping its own document, or reading the file it
  // wrote, a second save holds the same.
  auto copy = std::make_unique<Registry>(registry);
  for (Registry* r : {&registry, copy.get()}) {
    r->SetDword(HKCU, u"Software\\Fuzz", u"Count", 1);
    r->DeleteValue(HKCU, u"Software\\Fuzz", u"Wide");
    r->SetValue(HKLM, u"Software\\Zorvane\\Versions", u"Radio", Registry::Type::Binary, "\x01\x02");
  }
  auto file = Load(written, "written.reg");
  std::string kept, read;
  Check(registry.Rebase(nullptr, mark, kept, error), "a save keeping its document failed", error);
  Check(copy->Rebase(file.get(), mark, read, error), "a save reading the file failed", error);
  auto keptBack = Load(kept, "kept.reg"), readBack = Load(read, "read.reg");
  Check(keptBack != nullptr && readBack != nullptr && Contents(*keptBack) == Contents(*readBack),
        "a save keeping its document holds other values than one reading the file");
  return 0;
}
