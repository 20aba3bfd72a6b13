// The simulated handset's registry: typed values under the four predefined
// roots, read from and written to Windows registry export text, in both of
// its formats ("Windows Registry Editor Version 5.00" and "REGEDIT4"). Key
// and value names compare without regard to ASCII case, as on the platform,
// and keep the case they were first given. Thread-safe.
//
// Every value has a type, numbered as on the platform, and bytes as the
// platform holds them: a Dword four bytes, little-endian; a text (String,
// ExpandString, MultiString) UTF-16LE with its terminating zeros, whatever
// the file's encoding; any other type its bytes as they are. The file writes
// a value as "text", dword:, hex: (binary) or hex(N): (type N), the last two
// as comma-separated bytes that may go on over lines ending in '\'; "name"=-
// and [-KEY] delete a value and a key with everything below it.
//
// The registry is the text it was loaded from plus the changes made since.
// The text is kept as it was read, so that writing it out changes only what
// changed: comments, blank lines, order, encoding (UTF-8, with or without its
// mark, UTF-16LE, or the 8-bit Windows-1252 of a REGEDIT4 file) and the line
// ends of untouched lines stay byte for byte. A changed value's line keeps
// its name, its line end and, where the new value allows, its form (a hex(2)
// text stays hex(2), dword: stays dword:); a new value goes at the end of its
// key's (last) block, a new key at the end of the file; a deleted value's
// lines and a deleted key's blocks, with those of the keys below it, go. The
// loaded text is indexed, not copied into a tree, so large profiles stay
// cheap.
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
#include <utility>
#include <vector>

#include "ceplatform.h"

namespace handset {

using WString = std::u16string;
using WStringView = std::u16string_view;

// dwError codes of the simulated drivers' registry answers.
constexpr DWORD kRegOk = 0;
constexpr DWORD kRegNotFound = 2;         // no such key or value
constexpr DWORD kRegAccessDenied = 5;     // a root key cannot be deleted
constexpr DWORD kRegBadRoot = 6;          // not one of the four roots
constexpr DWORD kRegBadText = 87;         // a name, text or value the profile cannot hold
constexpr DWORD kRegTypeMismatch = 1629;  // the value is of another type

class Registry {
 public:
  // The platform's value types, by the numbers the export format writes in
  // hex(N); any other number is a type too, kept with its bytes.
  enum class Type : uint32_t {
    None = 0,
    String = 1,
    ExpandString = 2,
    Binary = 3,
    Dword = 4,
    DwordBigEndian = 5,
    Link = 6,
    MultiString = 7,
    ResourceList = 8,
    FullResourceDescriptor = 9,
    ResourceRequirementsList = 10,
    Qword = 11,
  };
  // "REG_SZ" and so on; null for a number the platform names no type by.
  static const char* TypeName(Type type);

  struct Value {
    WString name;  // as first given
    Type type = Type::Dword;
    std::string data;  // the bytes, as the platform holds them
    // Read from `data` for a reader's convenience: the number of a Dword of
    // four bytes, and the text of a String or ExpandString up to its first
    // zero; 0 and empty for every other value.
    DWORD dword = 0;
    WString text;
  };
  // A value of this type and these bytes, with `dword` and `text` read from
  // them.
  static Value MakeValue(WString name, Type type, std::string data);

  // An empty registry: the header line only.
  Registry();
  Registry(const Registry& other);
  Registry& operator=(const Registry& other);
  ~Registry();

  // What the drivers read: a Dword of four bytes, and the text of a String
  // or an ExpandString (its %...% as written, not expanded); a value of
  // another type is kRegTypeMismatch.
  DWORD GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const;
  DWORD GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const;
  // Any value, with its type and bytes.
  DWORD GetValue(DWORD hKey, WStringView path, WStringView name, Value& value) const;
  // Create the key when it is missing and replace a value of any type.
  // SetString takes no control character (a text that stays a quoted line)
  // and keeps an ExpandString an ExpandString; every other value becomes a
  // String, and SetDword's a Dword. SetValue takes any type and bytes that
  // the profile can hold (in a REGEDIT4 profile, a text's characters must
  // be Windows-1252's).
  DWORD SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value);
  DWORD SetString(DWORD hKey, WStringView path, WStringView name, WStringView value);
  DWORD SetValue(DWORD hKey, WStringView path, WStringView name, Type type, std::string_view data);
  // kRegNotFound when there is no such value, or no such key nor any key
  // below it; a key is deleted with everything below it, and a root cannot
  // be (kRegAccessDenied).
  DWORD DeleteValue(DWORD hKey, WStringView path, WStringView name);
  DWORD DeleteKey(DWORD hKey, WStringView path);
  bool HasValue(DWORD hKey, WStringView path, WStringView name) const;
  // True when the key, or a key below it, exists.
  bool HasKey(DWORD hKey, WStringView path) const;
  // The values of one key: those of the text in its order, then those set
  // since in the order first set; empty for a missing key.
  std::vector<Value> Values(DWORD hKey, WStringView path) const;
  // Takes the text of `fresh` in place of everything, as one unsaved change:
  // the next save writes that text (in this registry's encoding when `fresh`
  // came as plain UTF-8 and its header allows it) rather than merging into
  // the file on disk.
  void Replace(const Registry& fresh);

  // True once a change has been made since the last save.
  bool Dirty() const;
  // Changes whenever a value is set or deleted, a key deleted or the
  // registry replaced: a watcher compares two readings.
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
  // How many values were set or deleted, and keys deleted, and not saved
  // yet.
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

  // The export text: the loaded text with every change since applied.
  std::string ToRegText() const;
  // The same text as UTF-8 without a mark, whatever the file's encoding.
  std::string ToUtf8Text() const;

  // For a save under the profile's lock: takes the document of `onDisk` (the
  // profile as it is now) and keeps only the changes not saved yet on top of
  // it, so that values another process saved meanwhile are kept; with no
  // `onDisk` (no file on disk, or the file as this registry last read or
  // wrote it), keeps its own document and every change. Gives the text to
  // write, into `text` (whose room is used again, so that a large profile's
  // bytes go into memory touched already), and `mark`, which MarkSaved takes
  // once it is written; false, with nothing changed, when the file on disk
  // is in an encoding that cannot hold a change (a REGEDIT4 file and a
  // character outside Windows-1252).
  bool Rebase(const Registry* onDisk, uint64_t& mark, std::string& text, std::string& error);
  // The changes made up to `mark` are saved.
  void MarkSaved(uint64_t mark);
  // Names the document this registry stands on and which of its changes
  // count as saved, unique in the process: it moves on whenever the registry
  // takes another document (a load, Replace, an assignment, a Rebase onto
  // the file on disk) or counts its changes as saved without a save
  // (ClearDirty), and stays through a Rebase that keeps its own document.
  uint64_t Base() const;

  // Parses export text: UTF-16LE or UTF-8 after its byte-order mark; without
  // a mark, Windows-1252 under a "REGEDIT4" header and UTF-8 otherwise. On
  // failure returns false with "<source>:<line>: <problem>" and leaves `out`
  // as it was.
  static bool Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error);
  // The same, keeping `bytes` as the loaded text instead of a copy of it;
  // with `bytesHash`, also gives ProfileHash of the bytes (profile_text.h).
  static bool ParseOwned(std::string&& bytes, const std::string& source, Registry& out, std::string& error,
                         uint64_t* bytesHash = nullptr);
  // Export text that is UTF-8 whatever its header says, as ToUtf8Text gives
  // it and a request body carries it. A "REGEDIT4" text is saved as
  // Windows-1252 all the same, so it may hold only that code page's
  // characters.
  static bool ParseUtf8(std::string_view utf8, const std::string& source, Registry& out, std::string& error);

  // "HKEY_LOCAL_MACHINE" for 0x80000002; empty for another value.
  static WString RootName(DWORD hKey);
  // 0x80000002 for "HKEY_LOCAL_MACHINE" (or, when allowed, "HKLM"); 0 for
  // another name.
  static DWORD RootFromName(WStringView name, bool allowShort = true);

  struct Document;  // the loaded text and its index (registry_document.h)

 private:
  // A change since loading, by root, folded key path and folded name (in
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
    Value value;   // its name as first given
    bool deleted = false;
    uint64_t order;  // when it was first set, for the order of new lines
    uint64_t mark;   // when it was last set; 0 once saved
  };
  // A key deleted since loading, with every key below it, by root and
  // folded path. A value set below it afterwards is a change of its own.
  using KeyId = std::pair<DWORD, std::string>;
  struct KeyDeletion {
    uint64_t order;
    uint64_t mark;  // 0 once saved
  };

  static WString Fold(WStringView text);
  static WStringView Trim(WStringView path);
  static bool Storable(WStringView text);
  static bool IsRoot(DWORD hKey);
  static uint64_t NextGeneration();
  // Where the value is: a change set since loading, or a line of the loaded
  // text; both null when there is none (never set, or deleted). Allocates
  // nothing for the short paths and names of driver requests. Called with
  // m_mutex held.
  struct Found {
    const Change* change = nullptr;
    bool inText = false;     // a value line of the loaded text,
    uint32_t line = 0;       // starting here,
    Type type = Type::None;  // its type,
    bool number = false;     // whether it is a Dword of four bytes,
    DWORD dword = 0;         // and then this one
  };
  Found Find(DWORD hKey, WStringView path, WStringView name) const;
  Found Look(DWORD hKey, WStringView path, WStringView name) const;
  // Whether a key deletion made since loading covers this folded path.
  bool Covered(DWORD hKey, std::string_view foldedPath) const;
  bool HasKeyLocked(DWORD hKey, std::string_view foldedPath) const;
  // Whether a document of this encoding can hold the value and its names.
  static bool Holds(const Document& doc, WStringView path, const Value& value);
  DWORD Set(DWORD hKey, WStringView path, WStringView name, Value value, bool keepExpandable);
  std::string Render() const;
  std::string RenderUtf8() const;
  // The text of a document with this registry's changes applied, in the
  // document's own bytes (UTF-8, or a REGEDIT4 file's Windows-1252); or,
  // `asFile`, the bytes of its file, mark included, into `out` (whose room
  // is used again).
  std::string RenderText(const Document& doc) const;
  void RenderText(const Document& doc, bool asFile, std::string& out) const;
  static std::vector<KeyValues> KeysOf(const Document& doc);
  static bool Build(std::shared_ptr<Document> doc, const std::string& source, Registry& out, std::string& error);

  mutable std::mutex m_mutex;
  std::shared_ptr<const Document> m_doc;
  std::map<ChangeId, Change, ChangeLess> m_changes;
  std::map<KeyId, KeyDeletion> m_keyDeletions;
  uint64_t m_clock = 0;
  uint64_t m_replaced = 0;  // when Replace took a text not saved yet; 0 once saved
  uint64_t m_base;          // see Base()

  // The last lookups and where they led, as given (not folded), so that a
  // driver asking again for the same value (every sensor read, every device
  // information read) finds it without folding and hashing its path. An
  // entry holds while m_generation is what it was: every change of the
  // document or of the changes moves it on. Never copied.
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
