// The simulated registry over its export text; see registry.h.
#include "registry.h"

#include <utf8.h>

#include <algorithm>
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

using Type = Registry::Type;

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

// The value of each byte as a hexadecimal digit; -1 for any other byte.
constexpr struct HexDigits {
  signed char value[256];
  constexpr HexDigits() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<signed char>(10 + i);
      value['A' + i] = static_cast<signed char>(10 + i);
    }
  }
} kHexDigits;

int HexDigit(char ch) { return kHexDigits.value[static_cast<unsigned char>(ch)]; }

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (FoldByte(text[i]) != lowerPrefix[i]) return false;
  return true;
}

bool IsTextType(Type type) { return type == Type::String || type == Type::ExpandString || type == Type::MultiString; }

// A text's bytes as the platform holds them: UTF-16LE and a terminating zero.
std::string TextData(WStringView text) {
  std::string data(2 * text.size() + 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    data[2 * i] = static_cast<char>(text[i] & 0xFF);
    data[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return data;
}

char16_t UnitAt(std::string_view data, size_t i) {
  return static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                               (static_cast<unsigned char>(data[2 * i + 1]) << 8));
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

// Where a quoted text stops: its quote, a backslash or a control character.
bool IsStop(char ch) { return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20; }

// Whether any of eight bytes is one a quoted text stops at.
bool HasStop(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
  return ((((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & highs) != 0;
}

// A quoted text that starts just past its opening quote at `pos`: the
// format's two escapes undone into `out` (folded when asked; only checked
// when `out` is null). False on an unterminated text, another escape or a
// control character; `pos` ends past the closing quote. The runs between
// escapes are found eight bytes at a time and copied whole.
bool Unquote(std::string_view line, size_t& pos, std::string* out, bool fold, const char*& problem) {
  if (out != nullptr) out->clear();
  const char* p = line.data() + pos;
  const char* end = line.data() + line.size();
  for (;;) {
    const char* run = p;
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (HasStop(word)) break;
      p += 8;
    }
    while (p < end && !IsStop(*p)) ++p;
    if (out != nullptr && p != run) {
      size_t at = out->size();
      out->append(run, static_cast<size_t>(p - run));
      if (fold)
        for (size_t i = at; i < out->size(); ++i) (*out)[i] = FoldByte((*out)[i]);
    }
    if (p == end) {
      problem = "a quoted text is not closed";
      return false;
    }
    char ch = *p++;
    if (ch == '"') {
      pos = static_cast<size_t>(p - line.data());
      return true;
    }
    if (ch != '\\') {
      problem = "a value name or text holds a control character";
      return false;
    }
    if (p == end || (*p != '\\' && *p != '"')) {
      problem = "only \\\\ and \\\" may follow a backslash in a quoted text";
      return false;
    }
    if (out != nullptr) out->push_back(*p);
    ++p;
  }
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

std::string NameText(WStringView name) { return name.empty() ? std::string("@") : Quote(name); }

// How a value's data is written after its '='.
enum class Form : uint8_t {
  Quoted,    // "text": a String
  Dword,     // dword:0000002a
  Hex,       // hex:01,02: Binary
  HexTyped,  // hex(N):01,02: type N
  Deleted,   // -
};

// The form data starting just past '=' has, the type it gives and the
// length of its prefix ("dword:", "hex(2):" and so on); false for data no
// form starts with. Only the start is looked at: the reader checks the rest.
bool FormOf(std::string_view data, Form& form, Type& type, size_t& prefix) {
  if (data.empty()) return false;
  switch (data[0]) {
    case '"': form = Form::Quoted, type = Type::String, prefix = 0; return true;
    case '-': form = Form::Deleted, type = Type::None, prefix = 1; return true;
  }
  if (StartsWithNoCase(data, "dword:")) {
    form = Form::Dword, type = Type::Dword, prefix = 6;
    return true;
  }
  if (StartsWithNoCase(data, "hex:")) {
    form = Form::Hex, type = Type::Binary, prefix = 4;
    return true;
  }
  if (!StartsWithNoCase(data, "hex(")) return false;
  uint32_t number = 0;
  size_t i = 4;
  for (; i < data.size() && i < 4 + 9 && HexDigit(data[i]) >= 0; ++i)
    number = number * 16 + static_cast<uint32_t>(HexDigit(data[i]));
  if (i == 4 || i > 4 + 8 || i + 1 >= data.size() || data[i] != ')' || data[i + 1] != ':') return false;
  form = Form::HexTyped, type = static_cast<Type>(number), prefix = i + 2;
  return true;
}

// The bytes of a hex value's list as the reader checks them, one line's
// part at a time: two hexadecimal digits a byte, commas between, blanks
// anywhere between bytes and commas. In a REGEDIT4 file a text's bytes are
// Windows-1252 characters.
struct ByteList {
  bool eightBitText = false;
  bool expectComma = false;  // a byte came last
  bool afterComma = false;   // a comma came last
  const char* Feed(std::string_view part) {
    for (size_t i = 0; i < part.size(); ++i) {
      // "xx," as export tools write every byte but the last, with one test
      // of each.
      if (!expectComma) {
        const auto* p = reinterpret_cast<const unsigned char*>(part.data());
        size_t start = i;
        while (i + 3 <= part.size() &&
               (kHexDigits.value[p[i]] | kHexDigits.value[p[i + 1]] | (p[i + 2] == ',' ? 0 : -1)) >= 0) {
          if (eightBitText &&
              !Windows1252Defines(static_cast<unsigned char>(kHexDigits.value[p[i]] * 16 + kHexDigits.value[p[i + 1]])))
            return "a text value holds a byte Windows-1252 does not define";
          i += 3;
        }
        if (i != start) afterComma = true;
        if (i == part.size()) break;
      }
      char ch = part[i];
      if (IsBlank(ch)) continue;
      if (ch == ',') {
        if (!expectComma) return "a byte list needs two hexadecimal digits per byte, separated by commas";
        expectComma = false;
        afterComma = true;
        continue;
      }
      int high = HexDigit(ch);
      int low = i + 1 < part.size() ? HexDigit(part[i + 1]) : -1;
      if (high < 0 || low < 0 || expectComma)
        return "a byte list needs two hexadecimal digits per byte, separated by commas";
      ++i;
      if (eightBitText && !Windows1252Defines(static_cast<unsigned char>(high * 16 + low)))
        return "a text value holds a byte Windows-1252 does not define";
      expectComma = true;
      afterComma = false;
    }
    return nullptr;
  }
  const char* Finish() const { return afterComma ? "a byte list ends with a comma" : nullptr; }
};

// Where a physical line of the text ends.
struct PhysicalLine {
  size_t end;       // where its content ends, before its line end
  size_t next;      // where the next line starts
  const char* eol;  // its line end: "", "\n" or "\r\n"
  bool ended;       // it has a line end
};

PhysicalLine LineAt(const std::string& text, size_t at) {
  const char* nl = static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
  PhysicalLine line;
  size_t lineEnd = nl ? static_cast<size_t>(nl - text.data()) : text.size();
  line.end = lineEnd;
  if (line.end > at && text[line.end - 1] == '\r') --line.end;
  line.next = nl ? lineEnd + 1 : text.size();
  line.eol = !nl ? "" : line.end < lineEnd ? "\r\n" : "\n";
  line.ended = nl != nullptr;
  return line;
}

// Whether a line's content, blanks at its end aside, ends in a backslash:
// the value goes on over the next line.
bool Continues(const std::string& text, size_t start, size_t end) {
  while (end > start && IsBlank(text[end - 1])) --end;
  return end > start && text[end - 1] == '\\';
}

}  // namespace

const char* Registry::TypeName(Type type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  auto number = static_cast<uint32_t>(type);
  return number < sizeof(kNames) / sizeof(kNames[0]) ? kNames[number] : nullptr;
}

Registry::Value Registry::MakeValue(WString name, Type type, std::string data) {
  Value value;
  value.name = std::move(name);
  value.type = type;
  if (type == Type::Dword && data.size() == 4) {
    value.dword = static_cast<DWORD>(static_cast<unsigned char>(data[0])) |
                  static_cast<DWORD>(static_cast<unsigned char>(data[1])) << 8 |
                  static_cast<DWORD>(static_cast<unsigned char>(data[2])) << 16 |
                  static_cast<DWORD>(static_cast<unsigned char>(data[3])) << 24;
  }
  if (type == Type::String || type == Type::ExpandString) {
    for (size_t i = 0; i < data.size() / 2 && UnitAt(data, i) != 0; ++i) value.text.push_back(UnitAt(data, i));
  }
  value.data = std::move(data);
  return value;
}

namespace {

// The bytes a hex line writes for a value: its own, except that a REGEDIT4
// file writes a text's units as Windows-1252 bytes. False when that cannot
// be done (a unit the code page lacks, or an odd number of bytes).
bool FileBytes(TextEncoding encoding, const Registry::Value& value, std::string& out) {
  if (encoding != TextEncoding::Windows1252 || !IsTextType(value.type)) {
    out = value.data;
    return true;
  }
  if (value.data.size() % 2 != 0) return false;
  out.clear();
  out.reserve(value.data.size() / 2);
  for (size_t i = 0; i < value.data.size() / 2; ++i) {
    unsigned char byte;
    if (!UnitToWindows1252(UnitAt(value.data, i), byte)) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

// A String that a quoted line can hold: one terminating zero, at the end,
// and a text with no control character and no broken surrogate pair.
bool Quotable(const Registry::Value& value) {
  if (value.type != Type::String || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  size_t units = value.data.size() / 2;
  if (UnitAt(value.data, units - 1) != 0 || value.text.size() != units - 1) return false;
  for (size_t i = 0; i < value.text.size(); ++i) {
    char16_t ch = value.text[i];
    if (ch < 0x20 || (ch >= 0xDC00 && ch <= 0xDFFF)) return false;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (i + 1 >= value.text.size() || value.text[i + 1] < 0xDC00 || value.text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// The data of a line, as it follows '=': the form of the line it replaces
// where the value allows (its prefix as written, its digits' case, whether
// its bytes went on over lines), else the form the format writes such a
// value in. `column` is where the data starts on its line and `eol` the
// line end of the lines a long byte list is wrapped with.
struct LineForm {
  Form form;
  Type type;
  std::string_view prefix;
  bool upper;
  bool wrapped;
};

std::string DataText(TextEncoding encoding, const Registry::Value& value, const LineForm* line, size_t column,
                     const std::string& eol) {
  static const char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = line != nullptr && line->upper ? kUpper : kLower;
  Form form = Form::HexTyped;
  std::string prefix;
  if (line != nullptr) {
    bool keep = false;
    switch (line->form) {
      case Form::Quoted: keep = Quotable(value); break;
      case Form::Dword: keep = value.type == Type::Dword && value.data.size() == 4; break;
      case Form::Hex: keep = value.type == Type::Binary; break;
      case Form::HexTyped: keep = value.type == line->type; break;
      case Form::Deleted: break;
    }
    if (keep) {
      form = line->form;
      prefix = line->prefix;
    }
  }
  if (prefix.empty() && form != Form::Quoted) {
    if (Quotable(value)) {
      form = Form::Quoted;
    } else if (value.type == Type::Dword && value.data.size() == 4) {
      form = Form::Dword, prefix = "dword:";
    } else if (value.type == Type::Binary) {
      form = Form::Hex, prefix = "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof(buf), "hex(%x):", static_cast<unsigned>(value.type));
      form = Form::HexTyped, prefix = buf;
    }
  }
  if (form == Form::Quoted) return Quote(value.text);
  if (form == Form::Dword) {
    std::string out = prefix;
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(value.dword >> shift) & 0xF]);
    return out;
  }
  std::string bytes;
  FileBytes(encoding, value, bytes);  // checked when the value was set
  // As export tools write long lists: lines of at most 80 characters, each
  // but the last ending in a backslash, the next indented by two spaces.
  bool wrap = line == nullptr || line->wrapped;
  std::string out = prefix;
  size_t col = column + prefix.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (wrap && i != 0 && col + 3 > 79) {
      out += "\\" + eol + "  ";
      col = 2;
    }
    auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
    col += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++col;
    }
  }
  return out;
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
  Document(const Document& other)
      : encoding(other.encoding),
        text(other.text),
        eol(other.eol),
        keys(other.keys),
        keyIndex(other.keyIndex),
        blocks(other.blocks) {
    MakeTables();
  }
  Document& operator=(const Document&) = delete;

  // Room for a table of each key, none made yet.
  void MakeTables() {
    tables = std::make_unique<std::atomic<const uint64_t*>[]>(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) tables[k].store(nullptr, std::memory_order_relaxed);
  }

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
  bool OwnKey(std::string_view keyName, std::string& scratch, std::string_view& own) const {
    std::string path;
    if (!Own(keyName.substr(sizeof(DWORD)), path, own)) return false;
    if (own.data() != path.data()) {
      own = keyName;
      return true;
    }
    scratch.assign(keyName.substr(0, sizeof(DWORD)));
    scratch += path;
    own = scratch;
    return true;
  }
  // Text of this text's as UTF-8, and as UTF-16.
  std::string Utf8Of(std::string_view own) const { return EightBit() ? Windows1252ToUtf8(own) : std::string(own); }
  WString WideOf(std::string_view own) const {
    if (!EightBit()) return FromUtf8(own);
    WString out(own.size(), u'\0');
    for (size_t i = 0; i < own.size(); ++i) Windows1252ToUnit(static_cast<unsigned char>(own[i]), out[i]);
    return out;
  }
  // UTF-8 to be written into the text: names and texts a change holds,
  // checked when it was made (Set, Rebase) to be ones the text can hold.
  std::string Written(std::string utf8) const {
    if (!EightBit()) return utf8;
    std::string own;
    Utf8ToWindows1252(utf8, own);
    return own;
  }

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

  Span Locate(Record r) const {
    Span span;
    span.eq = EqualsOf(r);
    span.wrapped = false;
    size_t at = r.line;
    for (bool first = true;; first = false) {
      PhysicalLine line = LineAt(text, first ? span.eq : at);
      if (first) span.wrap = *line.eol ? std::string_view(line.eol) : std::string_view(eol);
      if (line.ended && Continues(text, first ? span.eq : at, line.end)) {
        span.wrapped = true;
        at = line.next;
        continue;
      }
      span.dataEnd = line.end;
      span.lineEnd = line.next;
      return span;
    }
  }

  // The form of a record's data, checked when it was read.
  LineForm FormAt(Record r, const Span* span = nullptr) const {
    size_t at = EqualsOf(r) + 1;
    LineForm form{Form::Quoted, Type::String, {}, false, false};
    size_t prefix = 0;
    FormOf(std::string_view(text).substr(at, 16), form.form, form.type, prefix);
    form.prefix = std::string_view(text).substr(at, prefix);
    if (span != nullptr) {
      form.wrapped = span->wrapped;
      for (size_t pos = at + prefix; pos < span->dataEnd && !form.upper; ++pos)
        form.upper = text[pos] >= 'A' && text[pos] <= 'F';
    }
    return form;
  }

  // The bytes of a hex list that starts at `at`, over its continued lines.
  std::string HexBytes(size_t at) const {
    std::string out;
    for (;;) {
      PhysicalLine line = LineAt(text, at);
      bool more = line.ended && Continues(text, at, line.end);
      int high = -1;
      for (size_t pos = at; pos < line.end; ++pos) {
        int digit = HexDigit(text[pos]);
        if (digit < 0) continue;
        if (high < 0) {
          high = digit;
        } else {
          out.push_back(static_cast<char>(high * 16 + digit));
          high = -1;
        }
      }
      if (!more) return out;
      at = line.next;
    }
  }

  // The folded name of a record, escapes undone.
  void FoldedNameInto(Record r, std::string& name) const {
    std::string_view line(text.data() + r.line, EqualsOf(r) - r.line);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    name.clear();
    const char* problem = nullptr;
    size_t pos = 1;
    if (!line.empty() && line.front() == '"') Unquote(line, pos, &name, true, problem);
  }
  std::string FoldedName(Record r) const {
    std::string name;
    FoldedNameInto(r, name);
    return name;
  }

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
  const uint64_t* TableOf(uint32_t key) const {
    const uint64_t* table = tables[key].load(std::memory_order_acquire);
    if (table != nullptr) return table;
    std::lock_guard lock(tableMutex);
    table = tables[key].load(std::memory_order_relaxed);
    if (table != nullptr) return table;
    const Key& k = keys[key];
    uint32_t count = k.values + k.values / 3 + 1;
    auto made = std::make_unique<uint64_t[]>(count + 1);
    made[0] = count;
    uint64_t* slots = made.get() + 1;
    std::string name;
    ForEachLine(key, [&](Record r) {
      FoldedNameInto(r, name);
      auto h = static_cast<uint32_t>(NameHash(key, name));
      for (uint32_t i = Home(h, count);; i = i + 1 == count ? 0 : i + 1) {
        if (slots[i] != 0 && (slots[i] >> 32 != h || !SameName(RecordOf(slots[i]), r))) continue;
        slots[i] = Slot(h, r);
        break;
      }
    });
    table = made.get();
    tableStore.push_back(std::move(made));
    tables[key].store(table, std::memory_order_release);
    return table;
  }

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
  bool IsLastLine(uint32_t key, Record r) const {
    Record last;
    return FindValue(key, FoldedName(r), last) && last.line == r.line;
  }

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
  bool SameName(Record a, Record b) const {
    size_t p = a.line, q = b.line;
    while (IsBlank(text[p])) ++p;
    while (IsBlank(text[q])) ++q;
    if (text[p] != '"' || text[q] != '"') return text[p] == text[q];
    for (++p, ++q;; ++p, ++q) {
      if (text[p] == '\\') ++p;
      else if (text[p] == '"') return text[q] == '"';
      if (text[q] == '\\') ++q;
      else if (text[q] == '"') return false;
      if (FoldByte(text[p]) != FoldByte(text[q])) return false;
    }
  }

  // A record's value with its type and bytes; false for a deletion.
  bool Decode(Record r, Value& value) const {
    size_t at = EqualsOf(r) + 1;
    std::string_view head(text.data() + r.line, at - 1 - r.line);
    while (!head.empty() && IsBlank(head.front())) head.remove_prefix(1);
    std::string scratch;
    const char* problem = nullptr;
    size_t pos = 1;
    if (!head.empty() && head.front() == '"') Unquote(head, pos, &scratch, false, problem);
    WString name = WideOf(scratch);
    LineForm form = FormAt(r);
    switch (form.form) {
      case Form::Deleted: return false;
      case Form::Quoted: {
        PhysicalLine line = LineAt(text, at);
        pos = 1;
        Unquote(std::string_view(text).substr(at, line.end - at), pos, &scratch, false, problem);
        value = MakeValue(std::move(name), Type::String, TextData(WideOf(scratch)));
        return true;
      }
      case Form::Dword: {
        DWORD dw = 0;
        for (size_t p = at + form.prefix.size(); HexDigit(text[p]) >= 0; ++p)
          dw = dw * 16 + static_cast<DWORD>(HexDigit(text[p]));
        std::string data(4, '\0');
        for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(dw >> (8 * i));
        value = MakeValue(std::move(name), Type::Dword, std::move(data));
        return true;
      }
      case Form::Hex:
      case Form::HexTyped: break;
    }
    std::string bytes = HexBytes(at + form.prefix.size());
    if (encoding == TextEncoding::Windows1252 && IsTextType(form.type)) {
      std::string data(2 * bytes.size(), '\0');
      for (size_t i = 0; i < bytes.size(); ++i) {
        char16_t unit = 0;
        Windows1252ToUnit(static_cast<unsigned char>(bytes[i]), unit);  // checked when read
        data[2 * i] = static_cast<char>(unit & 0xFF);
        data[2 * i + 1] = static_cast<char>(unit >> 8);
      }
      bytes = std::move(data);
    }
    value = MakeValue(std::move(name), form.type, std::move(bytes));
    return true;
  }

  // A record's type, and its number when it is a Dword of four bytes,
  // without decoding more than that takes; false for a deletion.
  bool Peek(Record r, Type& type, bool& number, DWORD& dword) const {
    size_t at = EqualsOf(r) + 1;
    LineForm form = FormAt(r);
    type = form.type;
    number = false;
    if (form.form == Form::Deleted) return false;
    if (form.form == Form::Dword) {
      DWORD dw = 0;
      for (size_t p = at + form.prefix.size(); HexDigit(text[p]) >= 0; ++p)
        dw = dw * 16 + static_cast<DWORD>(HexDigit(text[p]));
      number = true;
      dword = dw;
    } else if (form.form == Form::HexTyped && form.type == Type::Dword) {
      std::string bytes = HexBytes(at + form.prefix.size());
      if (bytes.size() == 4) {
        number = true;
        dword = MakeValue({}, Type::Dword, std::move(bytes)).dword;
      }
    }
    return true;
  }
};

namespace {

std::shared_ptr<const Registry::Document> EmptyDocument() {
  static const std::shared_ptr<const Registry::Document> empty = [] {
    auto doc = std::make_shared<Registry::Document>();
    doc->text = std::string(kHeader) + "\r\n";
    doc->MakeTables();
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

// Whether `path` is `top` or a path below it.
bool AtOrBelow(std::string_view path, std::string_view top) {
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '\\');
}

}  // namespace

uint64_t Registry::NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

Registry::Registry() : m_doc(EmptyDocument()), m_base(NextGeneration()), m_generation(NextGeneration()) {}
Registry::~Registry() = default;

Registry::Registry(const Registry& other) : m_base(NextGeneration()), m_generation(NextGeneration()) {
  std::lock_guard lock(other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_keyDeletions = other.m_keyDeletions;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
}

Registry& Registry::operator=(const Registry& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(m_mutex, other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_keyDeletions = other.m_keyDeletions;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
  m_base = NextGeneration();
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

// The export format is line-based: control characters cannot be written
// in a quoted text, and the file is Unicode text, so every surrogate must be
// one of a pair.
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

bool Registry::Holds(const Document& doc, WStringView path, const Value& value) {
  if (doc.encoding != TextEncoding::Windows1252) return true;
  std::string bytes;
  return EncodingHolds(doc.encoding, path) && EncodingHolds(doc.encoding, value.name) &&
         FileBytes(doc.encoding, value, bytes);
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

bool Registry::Covered(DWORD hKey, std::string_view foldedPath) const {
  if (m_keyDeletions.empty()) return false;
  KeyId id{hKey, {}};
  for (size_t i = 0; i <= foldedPath.size(); ++i) {
    if (i != foldedPath.size() && foldedPath[i] != '\\') continue;
    id.second.assign(foldedPath.substr(0, i));
    if (m_keyDeletions.count(id) != 0) return true;
  }
  return false;
}

bool Registry::HasKeyLocked(DWORD hKey, std::string_view foldedPath) const {
  for (auto it = m_changes.lower_bound(ChangeView{hKey, foldedPath, {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey &&
       std::string_view(std::get<1>(it->first)).substr(0, foldedPath.size()) == foldedPath;
       ++it)
    if (!it->second.deleted && AtOrBelow(std::get<1>(it->first), foldedPath)) return true;
  const Document& doc = *m_doc;
  uint32_t index;
  std::string scratch;
  std::string_view own;
  if (doc.OwnKey(Document::KeyName(hKey, foldedPath), scratch, own) && doc.FindKey(own, index) &&
      !Covered(hKey, foldedPath))
    return true;
  for (const auto& [name, key] : doc.keyIndex) {
    DWORD root;
    std::memcpy(&root, name.data(), sizeof(root));
    std::string path = doc.Utf8Of(std::string_view(name).substr(sizeof(root)));
    if (root == hKey && AtOrBelow(path, foldedPath) && !Covered(hKey, path)) return true;
  }
  return false;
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
    if (!change->second.deleted) {
      found.change = &change->second;
      found.type = change->second.value.type;
    }
    return found;
  }
  if (Covered(hKey, key.Text())) return found;
  uint32_t index;
  Document::Record record;
  std::string keyScratch, nameScratch;
  std::string_view ownKey, ownName;
  if (m_doc->OwnKey(key.WithRoot(), keyScratch, ownKey) && m_doc->Own(folded.Text(), nameScratch, ownName) &&
      m_doc->FindKey(ownKey, index) && m_doc->FindValue(index, ownName, record) &&
      m_doc->Peek(record, found.type, found.number, found.dword)) {
    found.inText = true;
    found.line = record.line;
  }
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
    const Value& v = found.change->value;
    if (v.type != Type::Dword || v.data.size() != 4) error = kRegTypeMismatch;
    else dword = v.dword;
  } else if (!found.inText) {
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
  if (found.change == nullptr && !found.inText) return kRegNotFound;
  if (found.type != Type::String && found.type != Type::ExpandString) return kRegTypeMismatch;
  if (found.change != nullptr) {
    value = found.change->value.text;
    return kRegOk;
  }
  Value v;
  m_doc->Decode(Document::Record{found.line}, v);
  value = std::move(v.text);
  return kRegOk;
}

DWORD Registry::GetValue(DWORD hKey, WStringView path, WStringView name, Value& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change != nullptr) {
    value = found.change->value;
    return kRegOk;
  }
  if (!found.inText) return kRegNotFound;
  m_doc->Decode(Document::Record{found.line}, value);
  return kRegOk;
}

bool Registry::HasValue(DWORD hKey, WStringView path, WStringView name) const {
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  return found.change != nullptr || found.inText;
}

bool Registry::HasKey(DWORD hKey, WStringView path) const {
  FoldedUtf8 key(hKey, Trim(path));
  if (!IsRoot(hKey) || !key.Storable()) return false;
  std::lock_guard lock(m_mutex);
  return HasKeyLocked(hKey, key.Text());
}

std::vector<Registry::Value> Registry::Values(DWORD hKey, WStringView path) const {
  std::vector<Value> out;
  FoldedUtf8 key(hKey, Trim(path));
  if (!key.Storable()) return out;
  std::lock_guard lock(m_mutex);
  const Document& doc = *m_doc;
  uint32_t index = 0;
  std::string scratch;
  std::string_view ownKey;
  bool inText = !Covered(hKey, key.Text()) && doc.OwnKey(key.WithRoot(), scratch, ownKey) && doc.FindKey(ownKey, index);
  if (inText) {
    doc.ForEachLine(index, [&](Document::Record r) {
      std::string foldedName = doc.FoldedName(r);
      // A later line of the same value takes the place of this one.
      Document::Record last;
      if (!doc.FindValue(index, foldedName, last) || last.line != r.line) return;
      Value value;
      bool present = doc.Decode(r, value);
      auto change = m_changes.find(ChangeView{hKey, key.Text(), doc.Utf8Of(foldedName)});
      if (change != m_changes.end()) {
        if (change->second.deleted) return;
        // A changed value keeps its line, and so the name as the line has it.
        WString name = present ? std::move(value.name) : change->second.value.name;
        value = change->second.value;
        value.name = std::move(name);
      } else if (!present) {
        return;
      }
      out.push_back(std::move(value));
    });
  }
  std::vector<std::pair<uint64_t, const Change*>> added;
  for (auto it = m_changes.lower_bound(ChangeView{hKey, key.Text(), {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey && std::get<1>(it->first) == key.Text(); ++it) {
    const Change& change = it->second;
    Document::Record line;
    std::string_view ownName;
    if (change.deleted ||
        (inText && doc.Own(std::get<2>(it->first), scratch, ownName) && doc.FindValue(index, ownName, line)))
      continue;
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
    if (!fresh.m_changes.empty() || !fresh.m_keyDeletions.empty()) {
      // Its own changes become part of the text taken.
      auto flat = std::make_shared<Document>();
      flat->encoding = fresh.m_doc->encoding;
      flat->text = fresh.RenderText(*fresh.m_doc);
      Registry built;
      std::string error;
      if (Build(std::move(flat), "replacement", built, error)) doc = built.m_doc;
    }
  }
  std::lock_guard lock(m_mutex);
  // Plain UTF-8 takes this profile's mark or UTF-16; the header of a
  // REGEDIT4 text fixes its encoding, as this profile's fixes its own.
  TextEncoding mine = m_doc->encoding;
  if (doc->encoding == TextEncoding::Utf8 && (mine == TextEncoding::Utf8WithMark || mine == TextEncoding::Utf16Le)) {
    auto copy = std::make_shared<Document>(*doc);
    copy->encoding = mine;
    doc = std::move(copy);
  }
  m_doc = std::move(doc);
  m_changes.clear();
  m_keyDeletions.clear();
  m_base = NextGeneration();
  m_generation.store(NextGeneration(), std::memory_order_release);
  m_replaced = ++m_clock;
}

DWORD Registry::Set(DWORD hKey, WStringView path, WStringView name, Value value, bool keepExpandable) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  FoldedUtf8 key(hKey, trimmed), folded(hKey, name);
  if (!key.Storable() || !folded.Storable()) return kRegBadText;
  std::lock_guard lock(m_mutex);
  if (keepExpandable) {
    Found found = Find(hKey, path, name);
    if ((found.change != nullptr || found.inText) && found.type == Type::ExpandString) value.type = Type::ExpandString;
  }
  value.name = WString(name);
  if (!Holds(*m_doc, trimmed, value)) return kRegBadText;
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
  } else {
    value.name = change.value.name;
  }
  change.value = std::move(value);
  change.deleted = false;
  change.mark = m_clock;
  return kRegOk;
}

DWORD Registry::SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(value >> (8 * i));
  return Set(hKey, path, name, MakeValue({}, Type::Dword, std::move(data)), false);
}

DWORD Registry::SetString(DWORD hKey, WStringView path, WStringView name, WStringView value) {
  if (!Storable(value)) return IsRoot(hKey) ? kRegBadText : kRegBadRoot;
  return Set(hKey, path, name, MakeValue({}, Type::String, TextData(value)), true);
}

DWORD Registry::SetValue(DWORD hKey, WStringView path, WStringView name, Type type, std::string_view data) {
  return Set(hKey, path, name, MakeValue({}, type, std::string(data)), false);
}

DWORD Registry::DeleteValue(DWORD hKey, WStringView path, WStringView name) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  FoldedUtf8 key(hKey, trimmed), folded(hKey, name);
  if (!key.Storable() || !folded.Storable()) return kRegNotFound;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change == nullptr && !found.inText) return kRegNotFound;
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  auto it = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  if (it == m_changes.end()) {
    it = m_changes.emplace(ChangeId{hKey, std::string(key.Text()), std::string(folded.Text())}, Change{}).first;
    it->second.path = WString(trimmed);
    it->second.value.name = WString(name);
    it->second.order = m_clock;
  }
  Change& change = it->second;
  // The deletion applies to the file as it is when saved, so it is kept
  // even for a value that only a change made.
  change.value = MakeValue(std::move(change.value.name), Type::None, {});
  change.deleted = true;
  change.mark = m_clock;
  return kRegOk;
}

DWORD Registry::DeleteKey(DWORD hKey, WStringView path) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  if (trimmed.empty()) return kRegAccessDenied;
  FoldedUtf8 key(hKey, trimmed);
  if (!key.Storable()) return kRegNotFound;
  std::string_view top = key.Text();
  std::lock_guard lock(m_mutex);
  if (!HasKeyLocked(hKey, top)) return kRegNotFound;
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  // Changes at and below the key go with it; the paths that start with it
  // are one run of the ordered maps.
  for (auto it = m_changes.lower_bound(ChangeView{hKey, top, {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey &&
       std::string_view(std::get<1>(it->first)).substr(0, top.size()) == top;) {
    if (AtOrBelow(std::get<1>(it->first), top)) it = m_changes.erase(it);
    else ++it;
  }
  for (auto it = m_keyDeletions.lower_bound(KeyId{hKey, std::string(top)});
       it != m_keyDeletions.end() && it->first.first == hKey && it->first.second.compare(0, top.size(), top) == 0;) {
    if (AtOrBelow(it->first.second, top)) it = m_keyDeletions.erase(it);
    else ++it;
  }
  if (!Covered(hKey, top)) m_keyDeletions[KeyId{hKey, std::string(top)}] = KeyDeletion{m_clock, m_clock};
  return kRegOk;
}

bool Registry::Dirty() const { return UnsavedCount() != 0; }

size_t Registry::UnsavedCount() const {
  std::lock_guard lock(m_mutex);
  return static_cast<size_t>(
             std::count_if(m_changes.begin(), m_changes.end(), [](const auto& c) { return c.second.mark != 0; })) +
         static_cast<size_t>(std::count_if(m_keyDeletions.begin(), m_keyDeletions.end(),
                                           [](const auto& d) { return d.second.mark != 0; })) +
         (m_replaced != 0 ? 1 : 0);
}

void Registry::ClearDirty() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes) change.mark = 0;
  for (auto& [id, deletion] : m_keyDeletions) deletion.mark = 0;
  m_replaced = 0;
  m_base = NextGeneration();
}

uint64_t Registry::Base() const {
  std::lock_guard lock(m_mutex);
  return m_base;
}

void Registry::MarkSaved(uint64_t mark) {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes)
    if (change.mark <= mark) change.mark = 0;
  for (auto& [id, deletion] : m_keyDeletions)
    if (deletion.mark <= mark) deletion.mark = 0;
  if (m_replaced <= mark) m_replaced = 0;
}

bool Registry::Rebase(const Registry* onDisk, uint64_t& mark, std::string& text, std::string& error) {
  std::shared_ptr<const Document> doc;
  if (onDisk != nullptr) {
    std::lock_guard lock(onDisk->m_mutex);
    doc = onDisk->m_doc;
  }
  std::lock_guard lock(m_mutex);
  // A replaced text not saved yet is written whole, in place of the file's.
  if (doc != nullptr && m_replaced == 0) {
    for (const auto& [id, change] : m_changes) {
      if (change.mark == 0 || change.deleted || Holds(*doc, change.path, change.value)) continue;
      error = "the profile on disk is REGEDIT4 text now, and Windows-1252 cannot hold the value \"" +
              ToUtf8(change.value.name) + "\" of " + ToUtf8(RootName(std::get<0>(id))) + "\\" + ToUtf8(change.path) +
              "; nothing was saved";
      return false;
    }
    m_doc = std::move(doc);
    m_base = NextGeneration();
    m_generation.store(NextGeneration(), std::memory_order_release);
    // Saved changes are the file's now, or a later save's by another process.
    for (auto it = m_changes.begin(); it != m_changes.end();) {
      if (it->second.mark == 0) it = m_changes.erase(it);
      else ++it;
    }
    for (auto it = m_keyDeletions.begin(); it != m_keyDeletions.end();) {
      if (it->second.mark == 0) it = m_keyDeletions.erase(it);
      else ++it;
    }
  }
  mark = m_clock;
  RenderText(*m_doc, true, text);
  return true;
}

std::string Registry::ToRegText() const {
  std::lock_guard lock(m_mutex);
  return Render();
}

std::string Registry::ToUtf8Text() const {
  std::lock_guard lock(m_mutex);
  return RenderUtf8();
}

std::vector<Registry::KeyValues> Registry::KeysOf(const Document& doc) {
  std::vector<KeyValues> out;
  for (uint32_t k = 0; k < doc.keys.size(); ++k) {
    const Document::Key& key = doc.keys[k];
    if (!key.live) continue;
    KeyValues entry{key.root, doc.WideOf(std::string_view(doc.text).substr(key.pathAt, key.pathLength)), {}};
    doc.ForEachLine(k, [&](Document::Record r) {
      // A later line of the same value takes the place of this one.
      if (!doc.IsLastLine(k, r)) return;
      Value value;
      if (doc.Decode(r, value)) entry.values.push_back(std::move(value));
    });
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Registry::KeyValues> Registry::Keys() const {
  // The changes made since loading become part of the text first, read by
  // the same reader, so that the keys come in the order a save would write
  // them.
  std::shared_ptr<const Document> doc;
  {
    std::lock_guard lock(m_mutex);
    doc = m_doc;
    if (!m_changes.empty() || !m_keyDeletions.empty()) {
      auto flat = std::make_shared<Document>();
      flat->encoding = m_doc->encoding;
      flat->text = RenderText(*m_doc);
      Registry built;
      std::string error;
      if (!Build(std::move(flat), "registry", built, error)) return {};
      doc = built.m_doc;
    }
  }
  return KeysOf(*doc);
}

std::string Registry::Render() const {
  std::string out;
  RenderText(*m_doc, true, out);
  return out;
}

std::string Registry::RenderUtf8() const {
  std::string text = RenderText(*m_doc);
  return m_doc->EightBit() ? Windows1252ToUtf8(text) : text;
}

std::string Registry::RenderText(const Document& doc) const {
  std::string out;
  RenderText(doc, false, out);
  return out;
}

void Registry::RenderText(const Document& doc, bool asFile, std::string& out) const {
  struct Edit {
    size_t at, end;
    uint64_t order;
    std::string text;
  };
  std::vector<Edit> edits;
  // The blocks of every key a key deletion covers.
  if (!m_keyDeletions.empty()) {
    std::vector<char> dead(doc.keys.size(), 0);
    for (const auto& [name, index] : doc.keyIndex) {
      DWORD root;
      std::memcpy(&root, name.data(), sizeof(root));
      dead[index] = Covered(root, doc.Utf8Of(std::string_view(name).substr(sizeof(root))));
    }
    for (const Document::Block& b : doc.blocks)
      if (dead[b.key]) edits.push_back({b.start, b.end, 0, {}});
  }
  // Values deleted from keys of the text: every line of them, found in one
  // pass over the records.
  std::map<uint32_t, std::vector<std::string>> deletions;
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
    std::string keyScratch, nameScratch;
    std::string_view ownKey, ownName;
    bool inText = !Covered(root, foldedPath) && doc.OwnKey(Document::KeyName(root, foldedPath), keyScratch, ownKey) &&
                  doc.FindKey(ownKey, key) && doc.Own(foldedName, nameScratch, ownName);
    if (change.deleted) {
      if (inText) deletions[key].emplace_back(ownName);
      continue;
    }
    if (inText) {
      Document::Record r;
      if (doc.FindValue(key, ownName, r)) {
        Document::Span span = doc.Locate(r);
        LineForm form = doc.FormAt(r, &span);
        edits.push_back(
            {span.eq + 1, span.dataEnd, change.order,
             doc.Written(DataText(doc.encoding, change.value, &form, span.eq + 1 - r.line, std::string(span.wrap)))});
        continue;
      }
      const Document::Key& k = doc.keys[key];
      std::string name = NameText(change.value.name);
      std::string line = doc.Written(
          name + "=" +
          DataText(doc.encoding, change.value, nullptr, name.size() + 1, *k.insertEol ? k.insertEol : doc.eol));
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
  for (const auto& deletion : deletions) {
    const std::vector<std::string>& names = deletion.second;
    doc.ForEachLine(deletion.first, [&](Document::Record r) {
      for (const std::string& name : names) {
        if (!doc.NameIs(r, name)) continue;
        edits.push_back({r.line, doc.Locate(r).lineEnd, 0, {}});
        break;
      }
    });
  }
  // An insertion before a removal that starts where it is.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.at != b.at ? a.at < b.at : a.end != b.end ? a.end < b.end : a.order < b.order;
  });

  // The keys the text does not have, written after it.
  std::vector<const NewKey*> keys;
  for (const auto& [id, nk] : newKeys) keys.push_back(&nk);
  std::sort(keys.begin(), keys.end(), [](const NewKey* a, const NewKey* b) { return a->order < b->order; });
  const std::string& eol = doc.eol;
  std::string tail;
  for (const NewKey* nk : keys) {
    std::vector<const Change*> values = nk->values;
    std::sort(values.begin(), values.end(), [](const Change* a, const Change* b) { return a->order < b->order; });
    tail += eol + "[" + ToUtf8(RootName(nk->root));
    if (!nk->path.empty()) tail += doc.Written("\\" + ToUtf8(nk->path));
    tail += "]" + eol;
    for (const Change* c : values) {
      std::string name = NameText(c->value.name);
      tail += doc.Written(name + "=" + DataText(doc.encoding, c->value, nullptr, name.size() + 1, eol)) + eol;
    }
  }

  // The pieces, in order, straight into the file's bytes when asked (a
  // UTF-16 file's made from the text a piece at a time, with no copy of the
  // whole text between).
  std::vector<std::string_view> pieces;
  size_t cursor = 0;
  for (const Edit& e : edits) {
    pieces.emplace_back(doc.text.data() + cursor, e.at - cursor);
    pieces.emplace_back(e.text);
    cursor = e.end;
  }
  pieces.emplace_back(doc.text.data() + cursor, doc.text.size() - cursor);
  char last = 0;
  for (std::string_view piece : pieces)
    if (!piece.empty()) last = piece.back();
  std::string join;
  if (!keys.empty() && last != 0 && last != '\n') join = last == '\r' ? "\n" : eol;
  pieces.emplace_back(join);
  pieces.emplace_back(tail);
  bool utf16 = asFile && doc.encoding == TextEncoding::Utf16Le;
  out.assign(asFile ? EncodingMark(doc.encoding) : std::string_view());
  size_t size = 0;
  for (std::string_view piece : pieces) size += utf16 ? Utf16Size(piece) : piece.size();
  out.reserve(out.size() + size);
  for (std::string_view piece : pieces) {
    if (utf16) AppendUtf16(piece, out);
    else out.append(piece);
  }
}

bool Registry::Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error) {
  return ParseOwned(std::string(bytes), source, out, error);
}

bool Registry::ParseOwned(std::string&& bytes, const std::string& source, Registry& out, std::string& error,
                          uint64_t* bytesHash) {
  auto doc = std::make_shared<Document>();
  TextProblem bad;
  if (!DecodeProfileText(std::move(bytes), doc->encoding, doc->text, bad, bytesHash)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  return Build(std::move(doc), source, out, error);
}

bool Registry::ParseUtf8(std::string_view utf8, const std::string& source, Registry& out, std::string& error) {
  auto doc = std::make_shared<Document>();
  TextProblem bad;
  if (!DecodeUtf8ProfileText(std::string(utf8), doc->encoding, doc->text, bad)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  return Build(std::move(doc), source, out, error);
}

bool Registry::Build(std::shared_ptr<Document> doc, const std::string& source, Registry& out, std::string& error) {
  const std::string& t = doc->text;
  if (t.size() > 0xFFFFFFF0u) {
    error = source + ": larger than 4 GB";
    return false;
  }
  bool sawHeader = false;
  bool sawEol = false;
  bool haveKey = false;
  bool afterDeletion = false;
  uint32_t current = 0;
  size_t lineNo = 0;
  // The live keys in order, for deleting a key with the keys below it:
  // made at the first [-KEY] line, since most files have none.
  std::map<std::string, uint32_t, std::less<>> sorted;
  bool sorting = false;
  auto fail = [&](const std::string& problem) {
    error = source + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  auto trimmed = [&](size_t b, size_t e) {
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    return std::string_view(t.data() + b, e - b);
  };
  const bool eightBit = doc->encoding == TextEncoding::Windows1252;
  size_t pos = 0;
  for (;;) {
    PhysicalLine pl = LineAt(t, pos);
    if (pl.ended && !sawEol) {
      doc->eol = pl.eol;
      sawEol = true;
    }
    ++lineNo;
    std::string_view line = trimmed(pos, pl.end);
    size_t start = pos;
    pos = pl.next;
    if (!line.empty() && line.front() != ';') {
      if (!sawHeader) {
        if (line == kEightBitHeader) {
          if (!eightBit) return fail("a REGEDIT4 file is 8-bit Windows-1252 text, without a byte-order mark");
        } else if (line != kHeader) {
          return fail("expected the header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
        }
        sawHeader = true;
      } else if (line.front() == '[') {
        if (line.back() != ']') return fail("a key line must end with ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        bool deleting = !inner.empty() && inner.front() == '-';
        if (deleting) inner.remove_prefix(1);
        size_t slash = inner.find('\\');
        std::string_view rootName = inner.substr(0, slash);
        const ceplat::RegistryRoot* found = ceplat::FindRegistryRoot(rootName, false);
        DWORD root = found == nullptr ? 0 : found->hKey;
        if (root == 0) return fail("unknown root key '" + std::string(rootName) + "'");
        // A view into the text even when empty: a key remembers where its
        // path is written.
        std::string_view path = slash == std::string_view::npos ? inner.substr(inner.size()) : inner.substr(slash + 1);
        while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        if (HasControl(path)) return fail("a key path holds a control character");
        std::string keyName = Document::KeyName(root, FoldUtf8(path));
        if (deleting) {
          if (path.empty()) return fail("a root key cannot be deleted");
          if (!sorting) {
            sorted.insert(doc->keyIndex.begin(), doc->keyIndex.end());
            sorting = true;
          }
          // The key, and every key whose path goes on from it with '\'.
          std::string below = keyName + "\\";
          for (auto it = sorted.lower_bound(keyName); it != sorted.end();) {
            bool same = it->first == keyName;
            if (!same && it->first.compare(0, below.size(), below) != 0) {
              if (it->first > below) break;
              ++it;
              continue;
            }
            doc->keys[it->second].live = false;
            doc->keyIndex.erase(it->first);
            it = sorted.erase(it);
          }
          haveKey = false;
          afterDeletion = true;
        } else {
          auto [it, added] = doc->keyIndex.try_emplace(std::move(keyName), static_cast<uint32_t>(doc->keys.size()));
          if (added) {
            doc->keys.push_back(
                {root, 0, "", static_cast<uint32_t>(path.data() - t.data()), static_cast<uint32_t>(path.size())});
            if (sorting) sorted.emplace(it->first, it->second);
          }
          current = it->second;
          haveKey = true;
          Document::Key& k = doc->keys[current];
          k.insertAt = pl.next;
          k.insertEol = pl.eol;
          auto block = static_cast<uint32_t>(doc->blocks.size());
          doc->blocks.push_back(
              {current, static_cast<uint32_t>(start), static_cast<uint32_t>(pl.next), Document::kNone});
          if (k.lastBlock == Document::kNone) k.firstBlock = block;
          else doc->blocks[k.lastBlock].next = block;
          k.lastBlock = block;
        }
      } else {
        if (!haveKey)
          return fail(afterDeletion ? "a value follows a [-key] line, which deletes a key and holds no values"
                                    : "a value comes before any [key] line");
        size_t p = 0;
        const char* problem = nullptr;
        if (line.front() == '@') {
          p = 1;
        } else if (line.front() == '"') {
          p = 1;
          if (!Unquote(line, p, nullptr, false, problem)) return fail(problem);
        } else {
          return fail("expected \"name\"=value or @=value");
        }
        if (p >= line.size() || line[p] != '=') return fail("expected '=' after the value name");
        std::string_view data = line.substr(p + 1);
        Form form;
        Type type;
        size_t prefix = 0;
        if (!FormOf(data, form, type, prefix) || (form == Form::Deleted && data.size() != 1))
          return fail("expected \"text\", dword:, hex:, hex(N): or - after '='");
        switch (form) {
          case Form::Quoted: {
            size_t q = 1;
            if (!Unquote(data, q, nullptr, false, problem)) return fail(problem);
            if (q != data.size()) return fail("text after the closing quote");
            break;
          }
          case Form::Dword: {
            std::string_view digits = data.substr(prefix);
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(), [](char ch) { return HexDigit(ch) >= 0; }))
              return fail("a dword needs 1 to 8 hexadecimal digits");
            break;
          }
          case Form::Hex:
          case Form::HexTyped: {
            ByteList bytes;
            bytes.eightBitText = eightBit && IsTextType(type);
            std::string_view part = data.substr(prefix);
            for (;;) {
              bool more = !part.empty() && part.back() == '\\';
              if (more) part.remove_suffix(1);
              if (const char* bad = bytes.Feed(part)) return fail(bad);
              if (!more) break;
              if (!pl.ended) return fail("the value goes on past the end of the file");
              pl = LineAt(t, pos);
              ++lineNo;
              part = trimmed(pos, pl.end);
              pos = pl.next;
            }
            if (const char* bad = bytes.Finish()) return fail(bad);
            break;
          }
          case Form::Deleted: break;
        }
        ++doc->keys[current].values;
        doc->keys[current].insertAt = pl.next;
        doc->keys[current].insertEol = pl.eol;
        doc->blocks.back().end = static_cast<uint32_t>(pl.next);
      }
    }
    if (!pl.ended) break;
  }
  if (!sawHeader) {
    lineNo = 1;
    return fail("expected the header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
  }
  doc->MakeTables();
  std::lock_guard lock(out.m_mutex);
  out.m_doc = std::move(doc);
  out.m_changes.clear();
  out.m_keyDeletions.clear();
  out.m_base = NextGeneration();
  out.m_generation.store(NextGeneration(), std::memory_order_release);
  return true;
}

}  // namespace handset
