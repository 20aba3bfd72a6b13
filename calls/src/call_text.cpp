// Texts and numbers as the command writes and reads them; see call_text.h.
#include "call_text.h"

#include <utf8.h>

#include <cstdio>

#include "ceplatform_roots.h"

namespace server_calls {

namespace {

// One code point of valid UTF-8 at `i`, or -1 for a byte that begins none
// (an invalid, overlong or cut-off sequence, or an encoded surrogate).
long DecodeAt(const std::string& s, size_t i, size_t& length) {
  std::string::const_iterator it = s.begin() + static_cast<std::ptrdiff_t>(i);
  uint32_t cp = 0;
  if (utf8::internal::validate_next(it, s.end(), cp) != utf8::internal::UTF8_OK) return -1;
  length = static_cast<size_t>(it - s.begin()) - i;
  return static_cast<long>(cp);
}

// Characters that move or reorder what a terminal shows: C0, DEL, C1, the
// line and paragraph separators and the directional controls.
bool IsControl(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `quote`: the quote character to escape with the backslash, or 0.
std::string Escape(const std::string& s, char quote) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    long cp = DecodeAt(s, i, n);
    if (cp < 0) {
      std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned char>(s[i]));
      out += buf;
    } else if (quote != 0 && (cp == quote || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (IsControl(cp)) {
      std::snprintf(buf, sizeof(buf), cp < 0x80 ? "\\x%02lX" : "\\u%04lX", cp);
      out += buf;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace

// A given text inside an error message.
std::string Given(const std::string& text) { return "'" + Escape(text, '\'') + "'"; }

// Numbers: decimal or 0x-prefixed hexadecimal, 32 bits.
DWORD ParseDword(const std::string& text, const std::string& name) {
  const char* s = text.c_str();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == 0) throw CallError("bad number " + Given(text) + " for " + name);
  unsigned long long value = 0;
  for (const char* p = s; *p; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else throw CallError("bad number " + Given(text) + " for " + name);
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) throw CallError("number " + Given(text) + " for " + name + " does not fit 32 bits");
  }
  return static_cast<DWORD>(value);
}

DWORD ParseRoot(const std::string& text) {
  if (const ceplat::RegistryRoot* root = ceplat::FindRegistryRoot(text)) return root->index;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return ParseDword(text, "dwRootIndex");
  throw CallError("bad root key " + Given(text) + " (HKLM, HKCU, HKCR, HKU or an index)");
}

std::string Quote(const std::string& utf8) { return "\"" + Escape(utf8, '"') + "\""; }
std::string EscapeControls(const std::string& utf8) { return Escape(utf8, 0); }

std::string Hex32(DWORD value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", value);
  return buf;
}

std::string DwordText(DWORD value) {
  if (value < 0x10000) return std::to_string(value);
  return std::to_string(value) + " (" + Hex32(value) + ")";
}

}  // namespace server_calls
