// Text as the platform holds it, meeting the rest of the world: UTF-16 to
// and from UTF-8, and UTF-16 units as the little-endian bytes a registry
// value or a record holds them in. Part of libceplatform's C++ extension API
// (ceplatform_ext.h includes it): for the simulated handset, the endpoint,
// the hosts and the tests; never for the deliverables.
#ifndef CEPLATFORM_TEXT_H
#define CEPLATFORM_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "ceplatform.h"

namespace ceplat {

using WString = std::u16string;
using WStringView = std::u16string_view;

// UTF-16 as UTF-8, a surrogate that is not one of a pair written as U+FFFD;
// and UTF-8 as UTF-16, a byte that starts no whole sequence (a stray or
// missing continuation byte) read as U+FFFD. Hosts whose texts must be
// exact check them first, as the profile's reader does.
CEPLATFORM_API std::string ToUtf8(WStringView text);
CEPLATFORM_API WString FromUtf8(std::string_view text);

// One UTF-16 unit and its two bytes, low byte first.
inline void StoreUtf16Le(char16_t unit, char* out) {
  out[0] = static_cast<char>(unit & 0xFF);
  out[1] = static_cast<char>(unit >> 8);
}
inline char16_t LoadUtf16Le(const char* in) {
  return static_cast<char16_t>(static_cast<unsigned char>(in[0]) | (static_cast<unsigned char>(in[1]) << 8));
}

// The units of `text` appended to `out` as UTF-16LE bytes, nothing added.
inline void AppendUtf16Le(WStringView text, std::string& out) {
  size_t at = out.size();
  out.resize(at + 2 * text.size());
  for (size_t i = 0; i < text.size(); ++i) StoreUtf16Le(text[i], &out[at + 2 * i]);
}

}  // namespace ceplat

#endif  // CEPLATFORM_TEXT_H
