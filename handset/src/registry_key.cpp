// The registry's key folding and hashing; see registry_key.h.
#include "registry_key.h"

#include <utf8.h>

#include <cstring>

#include "registry_text.h"

namespace handset {

FoldedUtf8::FoldedUtf8(DWORD root, WStringView text) {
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

}  // namespace handset
