// The registry's text helpers; see registry_text.h.
#include "registry_text.h"

namespace handset {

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
  std::string data;
  data.reserve(2 * text.size() + 2);
  ceplat::AppendUtf16Le(text, data);
  data.append(2, '\0');
  return data;
}

}  // namespace handset
