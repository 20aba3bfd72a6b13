// The simulated handset's registry: number and text values under the four
// predefined roots, read from and written to Windows registry export text
// ("Windows Registry Editor Version 5.00"). Key and value names compare
// without regard to ASCII case, as on the platform, and keep the case they
// were first given. Thread-safe.
//
// The registry is the text it was loaded from plus the values set since. The
// text is kept as it was read, so that writing it out changes only what
// changed: comments, blank lines, order, encoding (UTF-8, with or without its
// mark, or UTF-16LE) and the line ends of untouched lines stay byte for byte.
// A changed value's line keeps its name and line end, a new value goes at the
// end of its key's (last) block, a new key at the end of the file. The loaded
// text is indexed, not copied into a tree, so large profiles stay cheap.
#ifndef HANDSET_REGISTRY_H
#define HANDSET_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ceplatform.h"

namespace handset {

using WString = std::u16string;
using WStringView = std::u16string_view;

// dwError codes of the simulated drivers' registry answers.
constexpr DWORD kRegOk = 0;
constexpr DWORD kRegNotFound = 2;         // no such key or value
constexpr DWORD kRegBadRoot = 6;          // not one of the four roots
constexpr DWORD kRegBadText = 87;         // a name or text the export format cannot hold
constexpr DWORD kRegTypeMismatch = 1629;  // the value is of the other type

class Registry {
 public:
  enum class Type { Dword, String };
  struct Value {
    WString name;  // as first given
    Type type = Type::Dword;
    DWORD dword = 0;
    WString text;
  };

  // An empty registry: the header line only.
  Registry();
  Registry(const Registry& other);
  Registry& operator=(const Registry& other);
  ~Registry();

  DWORD GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const;
  DWORD GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const;
  // Creates the key when it is missing; replaces a value of either type.
  DWORD SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value);
  DWORD SetString(DWORD hKey, WStringView path, WStringView name, WStringView value);
  bool HasValue(DWORD hKey, WStringView path, WStringView name) const;
  // The values of one key: those of the text in its order, then those set
  // since in the order first set; empty for a missing key.
  std::vector<Value> Values(DWORD hKey, WStringView path) const;
  // Takes the text of `fresh` in place of everything, as one unsaved change:
  // the next save writes that text (in this registry's encoding when `fresh`
  // came as plain UTF-8) rather than merging into the file on disk.
  void Replace(const Registry& fresh);

  // True once a Set call has changed anything since the last save.
  bool Dirty() const;
  // Changes whenever a value is set or the registry replaced: a watcher
  // compares two readings.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
  // How many values were set and not saved yet.
  size_t UnsavedCount() const;
  void ClearDirty();

  // Every key with its values, in the order of the export text (keys made
  // since loading after the others, as a save writes them).
  struct KeyValues {
    DWORD hKey;
    WString path;  // as its first line writes it
    std::vector<Value> values;
  };
  std::vector<KeyValues> Keys() const;

  // The export text: the loaded text with every value set since applied.
  std::string ToRegText() const;
  // The same text as UTF-8 without a mark, whatever the file's encoding.
  std::string ToUtf8Text() const;

  // For a save under the profile's lock: takes the document of `onDisk` (the
  // profile as it is now) and keeps only the values set and not saved yet on
  // top of it, so that values another process saved meanwhile are kept; with
  // no file on disk, keeps its own. Returns the text to write; `mark` is what
  // MarkSaved takes once it is written.
  std::string Rebase(const Registry* onDisk, uint64_t& mark);
  // The values set up to `mark` are saved.
  void MarkSaved(uint64_t mark);

  // Parses export text (UTF-8, or UTF-16LE with its byte-order mark). On
  // failure returns false with "<source>:<line>: <problem>" and leaves `out`
  // as it was.
  static bool Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error);
  // The same, keeping `bytes` as the loaded text instead of a copy of it.
  static bool ParseOwned(std::string&& bytes, const std::string& source, Registry& out, std::string& error);

  // "HKEY_LOCAL_MACHINE" for 0x80000002; empty for another value.
  static WString RootName(DWORD hKey);
  // 0x80000002 for "HKEY_LOCAL_MACHINE" (or, when allowed, "HKLM"); 0 for
  // another name.
  static DWORD RootFromName(WStringView name, bool allowShort = true);

  struct Document;  // the loaded text and its index (registry.cpp)

 private:
  // A value set since loading, by root, folded key path and folded name (in
  // UTF-8, the form the loaded text's index has). Found by views of them, so
  // that a lookup builds no string.
  using ChangeId = std::tuple<DWORD, std::string, std::string>;
  using ChangeView = std::tuple<DWORD, std::string_view, std::string_view>;
  // Orders ChangeIds and ChangeViews alike: root, then path, then name.
  struct ChangeLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
      std::string_view aPath = std::get<1>(a), bPath = std::get<1>(b);
      if (aPath != bPath) return aPath < bPath;
      return std::string_view(std::get<2>(a)) < std::string_view(std::get<2>(b));
    }
  };
  struct Change {
    WString path;  // the key path as first given, trimmed
    Value value;
    uint64_t order;  // when it was first set, for the order of new lines
    uint64_t mark;   // when it was last set; 0 once saved
  };

  static WString Fold(WStringView text);
  static WStringView Trim(WStringView path);
  static bool Storable(WStringView text);
  static bool IsRoot(DWORD hKey);
  static uint64_t NextGeneration();
  // Where the value is: a change set since loading, or a line of the loaded
  // text; both null when there is none. Allocates nothing for the short
  // paths and names of driver requests. Called with m_mutex held.
  struct Found {
    const Value* change = nullptr;
    const void* record = nullptr;  // a Document::Record
    bool number = false;           // the record's value is a number,
    DWORD dword = 0;               // this one
  };
  Found Find(DWORD hKey, WStringView path, WStringView name) const;
  Found Look(DWORD hKey, WStringView path, WStringView name) const;
  DWORD Set(DWORD hKey, WStringView path, WStringView name, Value value);
  std::string Render() const;
  std::string RenderUtf8() const;

  mutable std::mutex m_mutex;
  std::shared_ptr<const Document> m_doc;
  std::map<ChangeId, Change, ChangeLess> m_changes;
  uint64_t m_clock = 0;
  uint64_t m_replaced = 0;  // when Replace took a text not saved yet; 0 once saved

  // The last lookups and where they led, as given (not folded), so that a
  // driver asking again for the same value (every sensor read, every device
  // information read) finds it without folding and hashing its path. An
  // entry holds while m_generation is what it was: every change of the
  // document or of the values set moves it on. Never copied.
  static constexpr size_t kRememberedCch = 64;
  struct Remembered {
    uint64_t generation = 0;  // 0: empty
    DWORD hKey = 0;
    uint16_t pathLength = 0;
    uint16_t nameLength = 0;
    WCHAR path[kRememberedCch];
    WCHAR name[kRememberedCch];
    Found found;
  };
  mutable Remembered m_remembered[16];
  // Unique among all registries of the process (NextGeneration), so that a
  // thread's own copy of a number read (GetDword) names the registry and its
  // state at once and is checked without the lock. Set under the lock.
  std::atomic<uint64_t> m_generation;
};

}  // namespace handset

#endif  // HANDSET_REGISTRY_H
