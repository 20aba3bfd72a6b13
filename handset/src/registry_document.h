// The registry's document: the loaded text, kept whole and never changed,
// with its index (the keys and the blocks of their lines) and the table of
// each key's values, made when one of them is first looked for. Included by
// the registry's own sources only.
#ifndef HANDSET_REGISTRY_DOCUMENT_H
#define HANDSET_REGISTRY_DOCUMENT_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profile_text.h"
#include "registry.h"
#include "registry_key.h"
#include "registry_lex.h"
#include "registry_text.h"

namespace handset {

struct Registry::Document {
  TextEncoding encoding = TextEncoding::Utf8;
  std::string text;          // UTF-8, without a mark
  std::string eol = "\r\n";  // the file's first line end, for lines of new keys

  struct Key {
    DWORD root;
    size_t insertAt;        // just past the last line of its last block
    const char* insertEol;  // that line's end: "", "\n" or "\r\n"
    uint32_t pathAt = 0;    // the key path of its first line, as written there
    uint32_t pathLength = 0;
    bool live = true;     // false once a later [-KEY] line deleted it
    uint32_t values = 0;  // its value lines
    uint32_t firstBlock = kNone, lastBlock = kNone;
  };
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // A value line: where it starts is enough to find the rest.
  struct Record {
    uint32_t line;
  };
  // A key line and the value lines under it, up to the last of them.
  struct Block {
    uint32_t key;
    uint32_t start;  // where the key line starts
    uint32_t end;    // just past its last value line
    uint32_t next;   // the key's next block, or kNone
  };
  struct Span {
    size_t eq;              // the '=' after the value's name
    size_t dataEnd;         // where the content of its last line ends, before its line end
    size_t lineEnd;         // just past that line's end
    std::string_view wrap;  // the line end of its first line, or the file's when it has none
    bool wrapped;           // its data goes on over more than one line
  };
  std::vector<Key> keys;  // every key line's key; a key deleted and made again is two
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>>
      keyIndex;  // live keys: root bytes and folded path
  std::vector<Block> blocks;
  // The values of each live key in a table of its own, made when a value
  // of the key is first looked for: most keys of a large profile are never
  // looked at, so loading one makes none. Open addressing: a value's 32-bit
  // hash beside where its line starts, plus 1 (0 is free), so that a probe
  // past another value's slot reads nothing of the text; its first slot is
  // the hash scaled to the table. A table is made under tableMutex and
  // published with release, so that registries sharing this document may
  // look on other threads (each under its own lock); it is read with
  // acquire. Element 0 of a table holds its number of slots.
  mutable std::unique_ptr<std::atomic<const uint64_t*>[]> tables;
  mutable std::vector<std::unique_ptr<uint64_t[]>> tableStore;
  mutable std::mutex tableMutex;
  static uint64_t Slot(uint32_t hash, Record r) { return static_cast<uint64_t>(hash) << 32 | (r.line + 1u); }
  static Record RecordOf(uint64_t slot) { return {static_cast<uint32_t>(slot) - 1}; }
  static uint32_t Home(uint32_t hash, uint32_t count) {
    return static_cast<uint32_t>((static_cast<uint64_t>(hash) * count) >> 32);
  }

  Document() = default;
  // A copy shares nothing: its tables are made again as it is looked in.
  Document(const Document& other);
  Document& operator=(const Document&) = delete;

  // Room for a table of each key, none made yet.
  void MakeTables();

  static std::string KeyName(DWORD root, std::string_view foldedPath) {
    std::string id(reinterpret_cast<const char*>(&root), sizeof(root));
    id.append(foldedPath);
    return id;
  }

  // The text is UTF-8, except a REGEDIT4 file's, which stays in its
  // Windows-1252 bytes; so are the names in its index. Names and texts
  // given as UTF-8 are turned into the text's own bytes before they are
  // looked for or written, and the text's back into UTF-8 or UTF-16.
  bool EightBit() const { return encoding == TextEncoding::Windows1252; }
  // `utf8` as the text has it: a view of itself, or of `scratch` into
  // which it was turned; false when the code page lacks one of its
  // characters (no name of the text is it, then).
  bool Own(std::string_view utf8, std::string& scratch, std::string_view& own) const {
    if (!EightBit() || std::all_of(utf8.begin(), utf8.end(), [](char ch) { return (ch & 0x80) == 0; })) {
      own = utf8;
      return true;
    }
    if (!Utf8ToWindows1252(utf8, scratch)) return false;
    own = scratch;
    return true;
  }
  // The same for a key's name as KeyName makes it.
  bool OwnKey(std::string_view keyName, std::string& scratch, std::string_view& own) const;
  // Text of this text's as UTF-8, and as UTF-16.
  std::string Utf8Of(std::string_view own) const { return EightBit() ? Windows1252ToUtf8(own) : std::string(own); }
  WString WideOf(std::string_view own) const;
  // UTF-8 to be written into the text: names and texts a change holds,
  // checked when it was made (Set, Rebase) to be ones the text can hold.
  std::string Written(std::string utf8) const;

  // What goes after the file's last line, when it has no line end, before
  // a line is added below it: the file's line end, or only "\n" when the
  // line ends in a bare CR (which the reader takes as its end), so that the
  // two make one CRLF instead of a CR inside the line.
  std::string AfterLastLine() const { return !text.empty() && text.back() == '\r' ? "\n" : eol; }

  // A value line was checked when it was read: its name is '@' or a quoted
  // text, and '=' follows.
  size_t EqualsOf(Record r) const {
    size_t pos = r.line;
    while (IsBlank(text[pos])) ++pos;
    if (text[pos] == '"') {
      for (++pos; text[pos] != '"'; ++pos)
        if (text[pos] == '\\') ++pos;
    }
    return pos + 1;
  }

  // Where a record's '=' and data are, over the lines its data goes on
  // over.
  Span Locate(Record r) const;

  // The form of a record's data, checked when it was read.
  LineForm FormAt(Record r, const Span* span = nullptr) const;

  // The bytes of a hex list that starts at `at`, over its continued lines.
  std::string HexBytes(size_t at) const;

  // The folded name of a record, escapes undone.
  void FoldedNameInto(Record r, std::string& name) const;
  std::string FoldedName(Record r) const;

  // Whether a record's name, escapes undone and folded, is `foldedName`;
  // "@", the key's default value, has the empty name.
  bool NameIs(Record r, std::string_view foldedName) const {
    size_t pos = r.line;
    while (IsBlank(text[pos])) ++pos;
    if (text[pos] != '"') return foldedName.empty();
    size_t matched = 0;
    for (++pos; text[pos] != '"'; ++pos) {
      if (text[pos] == '\\') ++pos;
      if (matched == foldedName.size() || FoldByte(text[pos]) != foldedName[matched]) return false;
      ++matched;
    }
    return matched == foldedName.size();
  }

  // `keyName` as KeyName makes it.
  bool FindKey(std::string_view keyName, uint32_t& key) const {
    auto it = keyIndex.find(keyName);
    if (it == keyIndex.end()) return false;
    key = it->second;
    return true;
  }

  // The table of a live key with values: a later line of the same value
  // takes the place of an earlier one, as the format has it.
  const uint64_t* TableOf(uint32_t key) const;

  // The last line of the value, a deletion ("name"=-) included.
  bool FindValue(uint32_t key, std::string_view foldedName, Record& r) const {
    const Key& k = keys[key];
    if (!k.live || k.values == 0) return false;
    const uint64_t* table = TableOf(key);
    auto count = static_cast<uint32_t>(table[0]);
    const uint64_t* slots = table + 1;
    auto h = static_cast<uint32_t>(NameHash(key, foldedName));
    for (uint32_t i = Home(h, count);; i = i + 1 == count ? 0 : i + 1) {
      uint64_t slot = slots[i];
      if (slot == 0) return false;
      if (slot >> 32 != h || !NameIs(RecordOf(slot), foldedName)) continue;
      r = RecordOf(slot);
      return true;
    }
  }
  bool IsLastLine(uint32_t key, Record r) const;

  // Each value line of a key, in the text's order: f(Record).
  template <class F>
  void ForEachLine(uint32_t key, F f) const {
    for (uint32_t b = keys[key].firstBlock; b != kNone; b = blocks[b].next) {
      size_t at = LineAt(text, blocks[b].start).next;
      while (at < blocks[b].end) {
        size_t pos = at;
        while (IsBlank(text[pos])) ++pos;
        if (text[pos] == '"' || text[pos] == '@') {
          f(Record{static_cast<uint32_t>(at)});
          at = Locate(Record{static_cast<uint32_t>(at)}).lineEnd;
        } else {
          at = LineAt(text, at).next;
        }
      }
    }
  }

  // Whether two records name the same value, escapes undone and case
  // folded.
  bool SameName(Record a, Record b) const;

  // A record's value with its type and bytes; false for a deletion.
  bool Decode(Record r, Value& value) const;

  // A record's type, and its number when it is a Dword of four bytes,
  // without decoding more than that takes; false for a deletion.
  bool Peek(Record r, Type& type, bool& number, DWORD& dword) const;
};

// The document of an empty registry: the header line only.
std::shared_ptr<const Registry::Document> EmptyDocument();

}  // namespace handset

#endif  // HANDSET_REGISTRY_DOCUMENT_H
