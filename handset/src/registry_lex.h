// The export text's lexing: its header, its physical lines and the lines a
// value goes on over, quoted texts with their two escapes, the forms a
// value's data takes after its '=' and the hexadecimal byte lists. What the
// parser checks a line by and the document reads it back by. Included by the
// registry's own sources only.
#ifndef HANDSET_REGISTRY_LEX_H
#define HANDSET_REGISTRY_LEX_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "registry_text.h"

namespace handset {

inline constexpr char kHeader[] = "Windows Registry Editor Version 5.00";

// A quoted text that starts just past its opening quote at `pos`: the
// format's two escapes undone into `out` (folded when asked; only checked
// when `out` is null). False on an unterminated text, another escape or a
// control character; `pos` ends past the closing quote. The runs between
// escapes are found eight bytes at a time and copied whole.
bool Unquote(std::string_view line, size_t& pos, std::string* out, bool fold, const char*& problem);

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
bool FormOf(std::string_view data, Form& form, Type& type, size_t& prefix);

// The bytes of a hex value's list as the reader checks them, one line's
// part at a time: two hexadecimal digits a byte, commas between, blanks
// anywhere between bytes and commas. In a REGEDIT4 file a text's bytes are
// Windows-1252 characters.
struct ByteList {
  bool eightBitText = false;
  bool expectComma = false;  // a byte came last
  bool afterComma = false;   // a comma came last
  const char* Feed(std::string_view part);
  const char* Finish() const { return afterComma ? "a byte list ends with a comma" : nullptr; }
};

// Where a physical line of the text ends.
struct PhysicalLine {
  size_t end;       // where its content ends, before its line end
  size_t next;      // where the next line starts
  const char* eol;  // its line end: "", "\n" or "\r\n"
  bool ended;       // it has a line end
};

inline PhysicalLine LineAt(const std::string& text, size_t at) {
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
inline bool Continues(const std::string& text, size_t start, size_t end) {
  while (end > start && IsBlank(text[end - 1])) --end;
  return end > start && text[end - 1] == '\\';
}

// The form of a value line's data as written: the form, the type it gives,
// its prefix as written, whether its digits are upper case and whether its
// bytes go on over lines.
struct LineForm {
  Form form;
  Type type;
  std::string_view prefix;
  bool upper;
  bool wrapped;
};

}  // namespace handset

#endif  // HANDSET_REGISTRY_LEX_H
