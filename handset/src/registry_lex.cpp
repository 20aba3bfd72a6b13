// The export text's lexing; see registry_lex.h.
#include "registry_lex.h"

#include "profile_text.h"

namespace handset {

namespace {

// Where a quoted text stops: its quote, a backslash or a control character.
bool IsStop(char ch) { return ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20; }

// Whether any of eight bytes is one a quoted text stops at.
bool HasStop(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
  return ((((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w)) & highs) != 0;
}

}  // namespace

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

const char* ByteList::Feed(std::string_view part) {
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

}  // namespace handset
