// The registry's text helpers: ASCII case folding, blanks and hexadecimal
// digits of the export text, and a value's bytes as the platform holds them.
// Included by the registry's own sources only.
#ifndef HANDSET_REGISTRY_TEXT_H
#define HANDSET_REGISTRY_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "ceplatform_text.h"
#include "registry.h"

namespace handset {

using Type = Registry::Type;

inline char FoldByte(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string FoldUtf8(std::string_view text);

inline bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// The value of each byte as a hexadecimal digit; -1 for any other byte.
inline constexpr struct HexDigits {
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

inline int HexDigit(char ch) { return kHexDigits.value[static_cast<unsigned char>(ch)]; }

bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix);

bool HasControl(std::string_view text);

inline bool IsTextType(Type type) {
  return type == Type::String || type == Type::ExpandString || type == Type::MultiString;
}

// A text's bytes as the platform holds them: UTF-16LE and a terminating zero.
std::string TextData(WStringView text);

// The unit at index `i` of such bytes.
inline char16_t UnitAt(std::string_view data, size_t i) { return ceplat::LoadUtf16Le(data.data() + 2 * i); }

}  // namespace handset

#endif  // HANDSET_REGISTRY_TEXT_H
