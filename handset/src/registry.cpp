// The simulated registry over its export text; see registry.h.
#include "registry.h"

#include <utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "ceplatform_roots.h"
#include "profile_text.h"

namespace handset {

namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";

std::string ToUtf8(WStringView text) {
  std::string out;
  out.reserve(text.size());
  utf8::unchecked::utf16to8(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

WString FromUtf8(std::string_view text) {
  WString out;
  out.reserve(text.size());
  utf8::unchecked::utf8to16(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

char FoldByte(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string FoldUtf8(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = FoldByte(ch);
  return out;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A key path or value name folded into UTF-8 after its root's four bytes,
// the form the key index has, in one pass that also checks that the file
// could hold it (no control character, every surrogate one of a pair). The
// paths and names of driver requests (at most 260 units) fit the inline
// room, so a lookup allocates nothing; a longer text goes to the heap.
class FoldedUtf8 {
 public:
  FoldedUtf8(DWORD root, WStringView text) {
    size_t most = sizeof(root) + 3 * text.size();
    char* out = m_inline;
    if (most > sizeof(m_inline)) {
      m_heap.resize(most);
      out = m_heap.data();
    }
    std::memcpy(out, &root, sizeof(root));
    char* p = out + sizeof(root);
    // Driver requests are ASCII as a rule: checked, then folded and narrowed,
    // in loops the compiler turns into vector code.
    unsigned outside = 0;
    for (size_t i = 0; i < text.size(); ++i) outside |= static_cast<uint16_t>(text[i] - 0x20) >= 0x60;
    if (outside == 0) {
      for (size_t i = 0; i < text.size(); ++i) {
        WCHAR ch = text[i];
        p[i] = static_cast<char>(ch >= u'A' && ch <= u'Z' ? ch + (u'a' - u'A') : ch);
      }
      m_view = std::string_view(out, sizeof(root) + text.size());
      m_storable = true;
      return;
    }
    const WCHAR* in = text.data();
    const WCHAR* end = in + text.size();
    while (in != end) {
      uint32_t ch = *in++;
      if (ch < 0x80) {
        if (ch < 0x20) return;
        *p++ = FoldByte(static_cast<char>(ch));
        continue;
      }
      if (ch >= 0xDC00 && ch <= 0xDFFF) return;
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        if (in == end || *in < 0xDC00 || *in > 0xDFFF) return;
        ch = 0x10000 + ((ch - 0xD800) << 10) + (*in++ - 0xDC00u);
      }
      p = utf8::unchecked::append(ch, p);
    }
    m_view = std::string_view(out, static_cast<size_t>(p - out));
    m_storable = true;
  }
  FoldedUtf8(const FoldedUtf8&) = delete;
  FoldedUtf8& operator=(const FoldedUtf8&) = delete;

  // False for a text the file could not hold; nothing else is set then.
  bool Storable() const { return m_storable; }
  std::string_view WithRoot() const { return m_view; }
  std::string_view Text() const { return m_view.substr(sizeof(DWORD)); }

 private:
  char m_inline[sizeof(DWORD) + 3 * 264];
  std::string m_heap;
  std::string_view m_view;
  bool m_storable = false;
};

// A text hashed eight bytes at a time: key paths and names are hashed on
// every driver request.
uint64_t TextHashOf(std::string_view text) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  // The last bytes: a word that may overlap the last full one, or for a
  // short text the first, middle and last bytes (no copy of variable size,
  // which the processor cannot forward to the load that follows).
  size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t tail = 0;
  if (n >= 8) {
    std::memcpy(&tail, bytes + n - 8, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, bytes, 4);
    std::memcpy(&last, bytes + n - 4, 4);
    tail = (static_cast<uint64_t>(first) << 32) | last;
  } else if (n > 0) {
    tail = (static_cast<uint64_t>(bytes[0]) << 16) | (static_cast<uint64_t>(bytes[n / 2]) << 8) | bytes[n - 1];
  }
  h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 32);
}

// The index of a value: its key and folded name, hashed.
uint64_t NameHash(uint32_t key, std::string_view foldedName) {
  uint64_t h = TextHashOf(foldedName);
  h ^= (static_cast<uint64_t>(key) + 1) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Key index lookups by a view of the key's name.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return static_cast<size_t>(TextHashOf(text)); }
};

// A quoted text that starts just past its opening quote at `pos`: the
// format's two escapes undone into `out` (folded when asked). False on an
// unterminated text or another escape; `pos` ends past the closing quote.
bool Unquote(std::string_view line, size_t& pos, std::string& out, bool fold, const char*& problem) {
  out.clear();
  while (pos < line.size()) {
    char ch = line[pos++];
    if (ch == '"') return true;
    if (ch == '\\') {
      if (pos >= line.size() || (line[pos] != '\\' && line[pos] != '"')) {
        problem = "only \\\\ and \\\" may follow a backslash in a quoted text";
        return false;
      }
      ch = line[pos++];
    }
    out.push_back(fold ? FoldByte(ch) : ch);
  }
  problem = "a quoted text is not closed";
  return false;
}

bool HasControl(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20) return true;
  return false;
}

// Quotes a name or text the way the export format does: \ and " escaped.
std::string Quote(WStringView text) {
  std::string out = "\"";
  for (char ch : ToUtf8(text)) {
    if (ch == '\\' || ch == '"') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::string DataText(const Registry::Value& value) {
  if (value.type == Registry::Type::String) return Quote(value.text);
  char buf[24];
  std::snprintf(buf, sizeof(buf), "dword:%08x", value.dword);
  return buf;
}

}  // namespace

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
  };
  // 16 bytes a value: where its line is is enough to find the rest.
  struct Record {
    uint64_t hash;
    uint32_t key;
    uint32_t line;  // where the line starts
  };
  struct Span {
    size_t eq;   // the '=' after the value's name
    size_t end;  // where the line's content ends, before its line end
  };
  std::vector<Key> keys;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> keyIndex;  // root bytes and folded path
  std::vector<Record> records;
  std::vector<uint32_t> slots;  // record index + 1, open addressing; 0 is free
  uint64_t mask = 0;

  static std::string KeyName(DWORD root, std::string_view foldedPath) {
    std::string id(reinterpret_cast<const char*>(&root), sizeof(root));
    id.append(foldedPath);
    return id;
  }

  // What goes after the file's last line, when it has no line end, before
  // a line is added below it: the file's line end, or only "\n" when the
  // line ends in a bare CR (which the reader takes as its end), so that the
  // two make one CRLF instead of a CR inside the line.
  std::string AfterLastLine() const { return !text.empty() && text.back() == '\r' ? "\n" : eol; }

  // A value line was checked when it was read: its name is '@' or a quoted
  // text, and '=' follows.
  Span Locate(const Record& r) const {
    size_t pos = r.line;
    while (IsBlank(text[pos])) ++pos;
    if (text[pos] == '"') {
      for (++pos; text[pos] != '"'; ++pos)
        if (text[pos] == '\\') ++pos;
    }
    Span span{pos + 1, 0};
    const char* nl = static_cast<const char*>(std::memchr(text.data() + span.eq, '\n', text.size() - span.eq));
    span.end = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    if (span.end > span.eq && text[span.end - 1] == '\r') --span.end;
    return span;
  }

  // The folded name of a record, escapes undone.
  std::string FoldedName(const Record& r) const {
    std::string_view line(text.data() + r.line, Locate(r).eq - r.line);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    std::string name;
    const char* problem = nullptr;
    size_t pos = 1;
    if (!line.empty() && line.front() == '"') Unquote(line, pos, name, true, problem);
    return name;
  }

  // Whether a record's name, escapes undone and folded, is `foldedName`;
  // "@", the key's default value, has the empty name.
  bool NameIs(const Record& r, std::string_view foldedName) const {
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

  const Record* FindValue(uint32_t key, std::string_view foldedName) const {
    if (slots.empty()) return nullptr;
    uint64_t h = NameHash(key, foldedName);
    for (uint64_t i = h & mask;; i = (i + 1) & mask) {
      uint32_t slot = slots[i];
      if (slot == 0) return nullptr;
      const Record& r = records[slot - 1];
      if (r.hash == h && r.key == key && NameIs(r, foldedName)) return &r;
    }
  }

  // Builds the table; a later line of the same value takes the place of an
  // earlier one, as the format has it.
  void Index() {
    size_t size = 16;
    while (size < records.size() + records.size() / 3) size *= 2;
    slots.assign(size, 0);
    mask = size - 1;
    for (uint32_t n = 0; n < records.size(); ++n) {
      const Record& r = records[n];
      for (uint64_t i = r.hash & mask;; i = (i + 1) & mask) {
        uint32_t& slot = slots[i];
        if (slot == 0) {
          slot = n + 1;
          break;
        }
        const Record& other = records[slot - 1];
        if (other.hash == r.hash && other.key == r.key && FoldedName(other) == FoldedName(r)) {
          slot = n + 1;
          break;
        }
      }
    }
  }

  // A number's value, read in place; false for a text.
  bool DwordOf(const Record& r, DWORD& value) const {
    Span span = Locate(r);
    if (text[span.eq + 1] == '"') return false;
    DWORD dw = 0;
    // "dword:" and one to eight digits, as the reader checked.
    for (size_t pos = span.eq + 7; pos < span.end && HexDigit(text[pos]) >= 0; ++pos)
      dw = dw * 16 + static_cast<DWORD>(HexDigit(text[pos]));
    value = dw;
    return true;
  }

  void Decode(const Record& r, Value& value) const {
    Span span = Locate(r);
    std::string_view data(text.data() + span.eq + 1, span.end - span.eq - 1);
    while (!data.empty() && IsBlank(data.back())) data.remove_suffix(1);
    std::string_view head(text.data() + r.line, span.eq - r.line);
    while (!head.empty() && IsBlank(head.front())) head.remove_prefix(1);
    std::string scratch;
    const char* problem = nullptr;
    size_t pos = 1;
    if (!head.empty() && head.front() == '"') Unquote(head, pos, scratch, false, problem);
    value.name = FromUtf8(scratch);
    if (!data.empty() && data.front() == '"') {
      pos = 1;
      Unquote(data, pos, scratch, false, problem);
      value.type = Type::String;
      value.text = FromUtf8(scratch);
      value.dword = 0;
      return;
    }
    value.type = Type::Dword;
    value.text.clear();
    value.dword = static_cast<DWORD>(std::strtoul(std::string(data.substr(6)).c_str(), nullptr, 16));
  }
};

namespace {

std::shared_ptr<const Registry::Document> EmptyDocument() {
  static const std::shared_ptr<const Registry::Document> empty = [] {
    auto doc = std::make_shared<Registry::Document>();
    doc->text = std::string(kHeader) + "\r\n";
    doc->Index();
    return doc;
  }();
  return empty;
}

std::atomic<uint64_t> g_generations{0};

// A thread's own last number reads, looked at before the registry's lock is
// taken: a driver reading a sensor or a device-information value again finds
// it here while the registry is unchanged. Only the pointer is thread-local
// (a few bytes of the static block even when the library is loaded late);
// the reads are allocated once, on the thread's first miss.
#if defined(__GNUC__) && !defined(_WIN32)
#define HS_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define HS_FAST_TLS
#endif

constexpr size_t kNumberReadCch = 64;

struct NumberRead {
  const void* registry = nullptr;
  uint64_t generation = 0;
  DWORD hKey = 0;
  uint16_t pathLength = 0;
  uint16_t nameLength = 0;
  WCHAR path[kNumberReadCch];
  WCHAR name[kNumberReadCch];
  DWORD error = 0;
  DWORD dword = 0;
};

struct NumberReads {
  NumberRead entries[8];
  static size_t Slot(DWORD hKey, WStringView path, WStringView name) {
    return (hKey + path.size() * 31 + name.size() * 131 + (name.empty() ? 0 : name.front() * 5u)) % 8;
  }
};

thread_local NumberReads* t_numberReads HS_FAST_TLS = nullptr;

// Frees the thread's reads when it ends; made on the first allocation.
struct NumberReadsRelease {
  ~NumberReadsRelease() {
    delete t_numberReads;
    t_numberReads = nullptr;
  }
};
thread_local NumberReadsRelease t_numberReadsRelease;

bool SameText(const WCHAR* kept, uint16_t keptLength, WStringView text) {
  return keptLength == text.size() && std::memcmp(kept, text.data(), text.size() * sizeof(WCHAR)) == 0;
}

}  // namespace

uint64_t Registry::NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

Registry::Registry() : m_doc(EmptyDocument()), m_generation(NextGeneration()) {}
Registry::~Registry() = default;

Registry::Registry(const Registry& other) : m_generation(NextGeneration()) {
  std::lock_guard lock(other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
}

Registry& Registry::operator=(const Registry& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(m_mutex, other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
  m_generation.store(NextGeneration(), std::memory_order_release);
  return *this;
}

WString Registry::Fold(WStringView text) {
  WString out(text);
  for (WCHAR& ch : out)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<WCHAR>(ch - u'A' + u'a');
  return out;
}

WStringView Registry::Trim(WStringView path) {
  while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

// The export format is line-based: control characters cannot be written,
// and the file is Unicode text, so every surrogate must be one of a pair.
bool Registry::Storable(WStringView text) {
  for (size_t i = 0; i < text.size(); ++i) {
    WCHAR ch = text[i];
    if (ch < 0x20 || (ch >= 0xDC00 && ch <= 0xDFFF)) return false;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

bool Registry::IsRoot(DWORD hKey) { return ceplat::RegistryRootByKey(hKey) != nullptr; }

WString Registry::RootName(DWORD hKey) {
  const ceplat::RegistryRoot* root = ceplat::RegistryRootByKey(hKey);
  return root == nullptr ? WString() : WString(root->name.begin(), root->name.end());
}

DWORD Registry::RootFromName(WStringView name, bool allowShort) {
  const ceplat::RegistryRoot* root = ceplat::FindRegistryRoot(ToUtf8(name), allowShort);
  return root == nullptr ? 0 : root->hKey;
}

Registry::Found Registry::Find(DWORD hKey, WStringView path, WStringView name) const {
  size_t slot = (hKey * 7 + path.size() * 31 + name.size() * 131 + (path.empty() ? 0 : path.back() * 17u) +
                 (name.empty() ? 0 : name.front() * 5u)) %
                (sizeof(m_remembered) / sizeof(m_remembered[0]));
  Remembered& r = m_remembered[slot];
  uint64_t generation = m_generation.load(std::memory_order_relaxed);
  if (r.generation == generation && r.hKey == hKey && r.pathLength == path.size() && r.nameLength == name.size() &&
      std::memcmp(r.path, path.data(), path.size() * sizeof(WCHAR)) == 0 &&
      std::memcmp(r.name, name.data(), name.size() * sizeof(WCHAR)) == 0)
    return r.found;
  Found found = Look(hKey, path, name);
  if (path.size() <= kRememberedCch && name.size() <= kRememberedCch) {
    r.generation = generation;
    r.hKey = hKey;
    r.pathLength = static_cast<uint16_t>(path.size());
    r.nameLength = static_cast<uint16_t>(name.size());
    std::memcpy(r.path, path.data(), path.size() * sizeof(WCHAR));
    std::memcpy(r.name, name.data(), name.size() * sizeof(WCHAR));
    r.found = found;
  }
  return found;
}

Registry::Found Registry::Look(DWORD hKey, WStringView path, WStringView name) const {
  Found found;
  FoldedUtf8 key(hKey, Trim(path)), folded(hKey, name);
  // A path or name that the file could not hold was never stored.
  if (!key.Storable() || !folded.Storable()) return found;
  auto change = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  if (change != m_changes.end()) {
    found.change = &change->second.value;
    return found;
  }
  uint32_t index;
  if (m_doc->FindKey(key.WithRoot(), index)) found.record = m_doc->FindValue(index, folded.Text());
  if (found.record != nullptr)
    found.number = m_doc->DwordOf(*static_cast<const Document::Record*>(found.record), found.dword);
  return found;
}

DWORD Registry::GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  // The thread's own read of this value, while the registry is as it was.
  NumberReads* reads = t_numberReads;
  size_t slot = NumberReads::Slot(hKey, path, name);
  if (reads != nullptr) {
    const NumberRead& r = reads->entries[slot];
    if (r.registry == this && r.generation == m_generation.load(std::memory_order_acquire) && r.hKey == hKey &&
        SameText(r.path, r.pathLength, path) && SameText(r.name, r.nameLength, name)) {
      if (r.error == kRegOk) value = r.dword;
      return r.error;
    }
  }
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  DWORD error = kRegOk, dword = 0;
  if (found.change != nullptr) {
    if (found.change->type != Type::Dword) error = kRegTypeMismatch;
    else dword = found.change->dword;
  } else if (found.record == nullptr) {
    error = kRegNotFound;
  } else if (!found.number) {
    error = kRegTypeMismatch;
  } else {
    dword = found.dword;
  }
  if (path.size() <= kNumberReadCch && name.size() <= kNumberReadCch) {
    if (reads == nullptr) {
      static_cast<void>(&t_numberReadsRelease);
      reads = t_numberReads = new NumberReads;
    }
    NumberRead& r = reads->entries[slot];
    r.registry = this;
    r.generation = m_generation.load(std::memory_order_relaxed);
    r.hKey = hKey;
    r.pathLength = static_cast<uint16_t>(path.size());
    r.nameLength = static_cast<uint16_t>(name.size());
    std::memcpy(r.path, path.data(), path.size() * sizeof(WCHAR));
    std::memcpy(r.name, name.data(), name.size() * sizeof(WCHAR));
    r.error = error;
    r.dword = dword;
  }
  if (error == kRegOk) value = dword;
  return error;
}

DWORD Registry::GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change != nullptr) {
    if (found.change->type != Type::String) return kRegTypeMismatch;
    value = found.change->text;
    return kRegOk;
  }
  if (found.record == nullptr) return kRegNotFound;
  Value v;
  m_doc->Decode(*static_cast<const Document::Record*>(found.record), v);
  if (v.type != Type::String) return kRegTypeMismatch;
  value = std::move(v.text);
  return kRegOk;
}

bool Registry::HasValue(DWORD hKey, WStringView path, WStringView name) const {
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  return found.change != nullptr || found.record != nullptr;
}

std::vector<Registry::Value> Registry::Values(DWORD hKey, WStringView path) const {
  std::vector<Value> out;
  FoldedUtf8 key(hKey, Trim(path));
  if (!key.Storable()) return out;
  std::lock_guard lock(m_mutex);
  std::vector<std::pair<uint64_t, const Change*>> added;
  uint32_t index;
  bool inText = m_doc->FindKey(key.WithRoot(), index);
  if (inText) {
    for (const Document::Record& r : m_doc->records) {
      if (r.key != index) continue;
      std::string foldedName = m_doc->FoldedName(r);
      // A later line of the same value takes the place of this one.
      if (m_doc->FindValue(index, foldedName) != &r) continue;
      Value value;
      m_doc->Decode(r, value);
      auto change = m_changes.find(ChangeView{hKey, key.Text(), foldedName});
      if (change != m_changes.end()) {
        // A changed value keeps its line, and so the name as the line has it.
        WString name = std::move(value.name);
        value = change->second.value;
        value.name = std::move(name);
      }
      out.push_back(std::move(value));
    }
  }
  for (const auto& [id, change] : m_changes) {
    const auto& [root, changePath, foldedName] = id;
    if (root != hKey || changePath != key.Text()) continue;
    if (inText && m_doc->FindValue(index, foldedName) != nullptr) continue;
    added.emplace_back(change.order, &change);
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, change] : added) out.push_back(change->value);
  return out;
}

void Registry::Replace(const Registry& fresh) {
  if (this == &fresh) return;
  std::shared_ptr<const Document> doc;
  {
    std::lock_guard lock(fresh.m_mutex);
    doc = fresh.m_doc;
    if (!fresh.m_changes.empty()) {
      // Its own changes become part of the text taken.
      std::string text = fresh.RenderUtf8();
      Registry flat;
      std::string error;
      if (ParseOwned(std::move(text), "replacement", flat, error)) doc = flat.m_doc;
    }
  }
  std::lock_guard lock(m_mutex);
  if (doc->encoding == TextEncoding::Utf8 && m_doc->encoding != TextEncoding::Utf8) {
    auto copy = std::make_shared<Document>(*doc);
    copy->encoding = m_doc->encoding;
    doc = std::move(copy);
  }
  m_doc = std::move(doc);
  m_changes.clear();
  m_generation.store(NextGeneration(), std::memory_order_release);
  m_replaced = ++m_clock;
}

DWORD Registry::Set(DWORD hKey, WStringView path, WStringView name, Value value) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  FoldedUtf8 key(hKey, trimmed), folded(hKey, name);
  if (!key.Storable() || !folded.Storable() || !Storable(value.text)) return kRegBadText;
  std::lock_guard lock(m_mutex);
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  auto it = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  bool added = it == m_changes.end();
  if (added)
    it = m_changes.emplace(ChangeId{hKey, std::string(key.Text()), std::string(folded.Text())}, Change{}).first;
  Change& change = it->second;
  if (added) {
    change.path = WString(trimmed);
    change.order = m_clock;
    value.name = WString(name);
  } else {
    value.name = change.value.name;
  }
  change.value = std::move(value);
  change.mark = m_clock;
  return kRegOk;
}

DWORD Registry::SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value) {
  Value v;
  v.type = Type::Dword;
  v.dword = value;
  return Set(hKey, path, name, std::move(v));
}

DWORD Registry::SetString(DWORD hKey, WStringView path, WStringView name, WStringView value) {
  Value v;
  v.type = Type::String;
  v.text = WString(value);
  return Set(hKey, path, name, std::move(v));
}

bool Registry::Dirty() const { return UnsavedCount() != 0; }

size_t Registry::UnsavedCount() const {
  std::lock_guard lock(m_mutex);
  return static_cast<size_t>(
             std::count_if(m_changes.begin(), m_changes.end(), [](const auto& c) { return c.second.mark != 0; })) +
         (m_replaced != 0 ? 1 : 0);
}

void Registry::ClearDirty() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes) change.mark = 0;
  m_replaced = 0;
}

void Registry::MarkSaved(uint64_t mark) {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes)
    if (change.mark <= mark) change.mark = 0;
  if (m_replaced <= mark) m_replaced = 0;
}

std::string Registry::Rebase(const Registry* onDisk, uint64_t& mark) {
  std::shared_ptr<const Document> doc;
  if (onDisk != nullptr) {
    std::lock_guard lock(onDisk->m_mutex);
    doc = onDisk->m_doc;
  }
  std::lock_guard lock(m_mutex);
  // A replaced text not saved yet is written whole, in place of the file's.
  if (doc != nullptr && m_replaced == 0) {
    m_doc = std::move(doc);
    m_generation.store(NextGeneration(), std::memory_order_release);
    // Saved values are the file's now, or a later save's by another process.
    for (auto it = m_changes.begin(); it != m_changes.end();) {
      if (it->second.mark == 0) it = m_changes.erase(it);
      else ++it;
    }
  }
  mark = m_clock;
  return Render();
}

std::string Registry::ToRegText() const {
  std::lock_guard lock(m_mutex);
  return Render();
}

std::string Registry::ToUtf8Text() const {
  std::lock_guard lock(m_mutex);
  return RenderUtf8();
}

std::vector<Registry::KeyValues> Registry::Keys() const {
  // The values set since loading become part of the text first, read by the
  // same reader, so that the keys come in the order a save would write them.
  Registry flat;
  {
    std::lock_guard lock(m_mutex);
    if (m_changes.empty()) {
      flat.m_doc = m_doc;
    } else {
      std::string error;
      if (!ParseOwned(RenderUtf8(), "registry", flat, error)) return {};
    }
  }
  std::vector<KeyValues> out;
  const Document& doc = *flat.m_doc;
  out.reserve(doc.keys.size());
  for (const Document::Key& key : doc.keys) {
    WString path = FromUtf8(std::string_view(doc.text).substr(key.pathAt, key.pathLength));
    std::vector<Value> values = flat.Values(key.root, path);
    out.push_back({key.root, std::move(path), std::move(values)});
  }
  return out;
}

std::string Registry::Render() const {
  if (m_doc->encoding == TextEncoding::Utf8) return RenderUtf8();
  return EncodeProfileText(RenderUtf8(), m_doc->encoding);
}

std::string Registry::RenderUtf8() const {
  const Document& doc = *m_doc;
  struct Edit {
    size_t at, end;
    uint64_t order;
    std::string text;
  };
  std::vector<Edit> edits;
  // Values of keys the text does not have, by key, in the order first set.
  struct NewKey {
    uint64_t order;
    DWORD root;
    WString path;
    std::vector<const Change*> values;
  };
  std::map<std::pair<DWORD, std::string>, NewKey> newKeys;
  for (const auto& [id, change] : m_changes) {
    const auto& [root, foldedPath, foldedName] = id;
    uint32_t key;
    if (doc.FindKey(Document::KeyName(root, foldedPath), key)) {
      if (const Document::Record* r = doc.FindValue(key, foldedName)) {
        Document::Span span = doc.Locate(*r);
        edits.push_back({span.eq + 1, span.end, change.order, DataText(change.value)});
        continue;
      }
      const Document::Key& k = doc.keys[key];
      std::string line =
          (change.value.name.empty() ? std::string("@") : Quote(change.value.name)) + "=" + DataText(change.value);
      std::string text = *k.insertEol ? line + k.insertEol : doc.AfterLastLine() + line;
      edits.push_back({k.insertAt, k.insertAt, change.order, std::move(text)});
      continue;
    }
    auto [it, added] = newKeys.try_emplace({root, foldedPath});
    if (added) it->second = NewKey{change.order, root, change.path, {}};
    NewKey& nk = it->second;
    if (change.order < nk.order) {
      nk.order = change.order;
      nk.path = change.path;
    }
    nk.values.push_back(&change);
  }
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });

  std::string out;
  size_t extra = 0;
  for (const Edit& e : edits) extra += e.text.size();
  out.reserve(doc.text.size() + extra + 64 * newKeys.size());
  size_t cursor = 0;
  for (const Edit& e : edits) {
    out.append(doc.text, cursor, e.at - cursor);
    out += e.text;
    cursor = e.end;
  }
  out.append(doc.text, cursor, std::string::npos);

  std::vector<const NewKey*> keys;
  for (const auto& [id, nk] : newKeys) keys.push_back(&nk);
  std::sort(keys.begin(), keys.end(), [](const NewKey* a, const NewKey* b) { return a->order < b->order; });
  const std::string& eol = doc.eol;
  if (!keys.empty() && !out.empty() && out.back() != '\n') out += out.back() == '\r' ? "\n" : eol;
  for (const NewKey* nk : keys) {
    std::vector<const Change*> values = nk->values;
    std::sort(values.begin(), values.end(), [](const Change* a, const Change* b) { return a->order < b->order; });
    out += eol + "[" + ToUtf8(RootName(nk->root));
    if (!nk->path.empty()) out += "\\" + ToUtf8(nk->path);
    out += "]" + eol;
    for (const Change* c : values)
      out += (c->value.name.empty() ? std::string("@") : Quote(c->value.name)) + "=" + DataText(c->value) + eol;
  }
  return out;
}

bool Registry::Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error) {
  return ParseOwned(std::string(bytes), source, out, error);
}

bool Registry::ParseOwned(std::string&& bytes, const std::string& source, Registry& out, std::string& error) {
  auto doc = std::make_shared<Document>();
  TextProblem bad;
  if (!DecodeProfileText(std::move(bytes), doc->encoding, doc->text, bad)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  const std::string& t = doc->text;
  if (t.size() > 0xFFFFFFF0u) {
    error = source + ": larger than 4 GB";
    return false;
  }
  // At most one value a line: the index is sized once.
  doc->records.reserve(static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + 1);
  bool sawHeader = false;
  bool sawEol = false;
  bool haveKey = false;
  uint32_t current = 0;
  size_t lineNo = 0;
  std::string name, scratch;
  auto fail = [&](const std::string& problem) {
    error = source + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  size_t pos = 0;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(t.data() + pos, '\n', t.size() - pos));
    size_t lineEnd = nl ? static_cast<size_t>(nl - t.data()) : t.size();
    size_t contentEnd = lineEnd;
    if (contentEnd > pos && t[contentEnd - 1] == '\r') --contentEnd;
    size_t next = nl ? lineEnd + 1 : t.size();
    const char* lineEol = !nl ? "" : contentEnd < lineEnd ? "\r\n" : "\n";
    if (nl && !sawEol) {
      doc->eol = lineEol;
      sawEol = true;
    }
    ++lineNo;
    size_t b = pos, e = contentEnd;
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    std::string_view line(t.data() + b, e - b);
    size_t start = pos;
    pos = next;
    if (!line.empty() && line.front() != ';') {
      if (!sawHeader) {
        if (line != kHeader) return fail("expected the header \"Windows Registry Editor Version 5.00\"");
        sawHeader = true;
      } else if (line.front() == '[') {
        if (line.back() != ']') return fail("a key line must end with ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        if (!inner.empty() && inner.front() == '-') return fail("deleting keys is not supported");
        size_t slash = inner.find('\\');
        std::string_view rootName = inner.substr(0, slash);
        const ceplat::RegistryRoot* found = ceplat::FindRegistryRoot(rootName, false);
        DWORD root = found == nullptr ? 0 : found->hKey;
        if (root == 0) return fail("unknown root key '" + std::string(rootName) + "'");
        std::string_view path = slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1);
        while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        if (HasControl(path)) return fail("a key path holds a control character");
        auto [it, added] =
            doc->keyIndex.try_emplace(Document::KeyName(root, FoldUtf8(path)), static_cast<uint32_t>(doc->keys.size()));
        if (added)
          doc->keys.push_back(
              {root, 0, "", static_cast<uint32_t>(path.data() - t.data()), static_cast<uint32_t>(path.size())});
        current = it->second;
        haveKey = true;
        doc->keys[current].insertAt = next;
        doc->keys[current].insertEol = lineEol;
      } else {
        if (!haveKey) return fail("a value comes before any [key] line");
        size_t p = 0;
        const char* problem = nullptr;
        name.clear();
        if (line.front() == '@') {
          p = 1;
        } else if (line.front() == '"') {
          p = 1;
          if (!Unquote(line, p, name, true, problem)) return fail(problem);
        } else {
          return fail("expected \"name\"=value or @=value");
        }
        if (p >= line.size() || line[p] != '=') return fail("expected '=' after the value name");
        std::string_view data = line.substr(p + 1);
        bool control = HasControl(name);
        if (data == "-") {
          return fail("deleting values is not supported");
        } else if (!data.empty() && data.front() == '"') {
          size_t q = 1;
          if (!Unquote(data, q, scratch, false, problem)) return fail(problem);
          if (q != data.size()) return fail("text after the closing quote");
          control = control || HasControl(scratch);
        } else if (data.substr(0, 6) == "dword:") {
          std::string_view digits = data.substr(6);
          if (digits.empty() || digits.size() > 8 || !std::all_of(digits.begin(), digits.end(), [](char ch) {
                return std::isxdigit(static_cast<unsigned char>(ch));
              }))
            return fail("a dword needs 1 to 8 hexadecimal digits");
        } else {
          return fail("only dword and string values are supported");
        }
        if (control) return fail("a value name or text holds a control character");
        doc->records.push_back({NameHash(current, name), current, static_cast<uint32_t>(start)});
        doc->keys[current].insertAt = next;
        doc->keys[current].insertEol = lineEol;
      }
    }
    if (!nl) break;
  }
  if (!sawHeader) {
    lineNo = 1;
    return fail("expected the header \"Windows Registry Editor Version 5.00\"");
  }
  doc->Index();
  std::lock_guard lock(out.m_mutex);
  out.m_doc = std::move(doc);
  out.m_changes.clear();
  out.m_generation.store(NextGeneration(), std::memory_order_release);
  return true;
}

}  // namespace handset
