// The registry's text helpers; see registry_text.h.
#include "registry_text.h"

#include <utf8.h>

#include <iterator>

namespace handset {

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

std::string FoldUtf8(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = FoldByte(ch);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i)
    if (FoldByte(text[i]) != lowerPrefix[i]) return false;
  return true;
}

bool HasControl(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20) return true;
  return false;
}

std::string TextData(WStringView text) {
  std::string data(2 * text.size() + 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    data[2 * i] = static_cast<char>(text[i] & 0xFF);
    data[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return data;
}

}  // namespace handset
