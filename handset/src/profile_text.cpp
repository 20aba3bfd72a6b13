// Profile text encodings; see profile_text.h. UTF-8 is checked by UTF8-CPP;
// the conversions are written out here, each in two passes (measure, then
// fill a string of that size), so that a large profile is never grown a
// byte at a time, and with runs of ASCII taken eight bytes at a time.
#include "profile_text.h"

#include <utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ceplatform_text.h"

namespace handset {

namespace {

const char kUtf8Mark[] = "\xEF\xBB\xBF";
const char kUtf16Mark[] = "\xFF\xFE";

// Windows-1252's bytes 0x80 to 0x9F; 0 where the code page defines none.
// Every other byte is the character of the same number.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

size_t LineOfBytes(std::string_view bytes, size_t offset) {
  return 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

size_t LineOfUtf16(std::string_view bytes, size_t offset) {
  size_t line = 1;
  for (size_t i = 2; i + 1 < offset + 1 && i + 1 < bytes.size(); i += 2)
    if (bytes[i] == '\n' && bytes[i + 1] == 0) ++line;
  return line;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// The first line that is neither blank nor a comment, trimmed as the
// reader trims it; empty when there is none.
std::string_view FirstSignificantLine(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    size_t b = pos, e = end;
    if (e > b && bytes[e - 1] == '\r') --e;
    while (b < e && IsBlank(bytes[b])) ++b;
    while (e > b && IsBlank(bytes[e - 1])) --e;
    if (b < e && bytes[b] != ';') return bytes.substr(b, e - b);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// UTF-16LE bytes, mark first, into UTF-8 in the same string where the text
// allows (every character's UTF-8 ends before the next one's UTF-16
// starts, as it does unless three-byte characters crowd the start), else
// into a new one; false with the byte offset of the first unpaired
// surrogate.
bool Utf16ToUtf8(std::string& bytes, std::string& out, size_t& bad) {
  const char* p = bytes.data() + 2;
  size_t units = (bytes.size() - 2) / 2;
  size_t size = 0;
  // How far the UTF-8 written has fallen behind the UTF-16 read, at least.
  ptrdiff_t room = 2, least = 2;
  for (size_t i = 0; i < units;) {
    if (units - i >= 4) {
      uint64_t word;
      std::memcpy(&word, p + 2 * i, 8);
      if ((word & 0xFF80FF80FF80FF80ull) == 0) {
        size += 4;
        room += 4;
        i += 4;
        continue;
      }
    }
    uint16_t u = ceplat::LoadUtf16Le(p + 2 * i);
    if (u < 0x80) {
      size += 1;
      room += 1;
    } else if (u < 0x800) {
      size += 2;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      uint16_t next = i + 1 < units ? ceplat::LoadUtf16Le(p + 2 * i + 2) : 0;
      if (u > 0xDBFF || next < 0xDC00 || next > 0xDFFF) {
        bad = 2 * i;
        return false;
      }
      size += 4;
      ++i;
    } else {
      size += 3;
      room -= 1;
      least = std::min(least, room);
    }
    ++i;
  }
  bool inPlace = least >= 0;
  if (!inPlace) out.resize(size);
  char* o = inPlace ? bytes.data() : out.data();
  for (size_t i = 0; i < units;) {
    if (units - i >= 4) {
      uint64_t word;
      std::memcpy(&word, p + 2 * i, 8);
      if ((word & 0xFF80FF80FF80FF80ull) == 0) {
        o[0] = static_cast<char>(word);
        o[1] = static_cast<char>(word >> 16);
        o[2] = static_cast<char>(word >> 32);
        o[3] = static_cast<char>(word >> 48);
        o += 4;
        i += 4;
        continue;
      }
    }
    uint32_t cp = ceplat::LoadUtf16Le(p + 2 * i);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (ceplat::LoadUtf16Le(p + 2 * i + 2) - 0xDC00u);
      ++i;
    }
    o = utf8::unchecked::append(cp, o);
    ++i;
  }
  if (inPlace) {
    bytes.resize(size);
    out = std::move(bytes);
  }
  return true;
}

}  // namespace

size_t Utf16Size(std::string_view utf8) {
  size_t units = 0;
  for (char ch : utf8) {
    unsigned char b = static_cast<unsigned char>(ch);
    units += (b & 0xC0) != 0x80;  // a character's first byte
    units += b >= 0xF0;           // four bytes: a surrogate pair
  }
  return 2 * units;
}

void AppendUtf16(std::string_view utf8, std::string& out) {
  size_t at = out.size();
  out.resize(at + Utf16Size(utf8));
  char* o = out.data() + at;
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        for (int k = 0; k < 8; ++k) {
          o[2 * k] = p[k];
          o[2 * k + 1] = 0;
        }
        o += 16;
        p += 8;
        continue;
      }
    }
    uint32_t cp = utf8::unchecked::next(p);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      uint16_t high = static_cast<uint16_t>(0xD800 + (cp >> 10)), low = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      ceplat::StoreUtf16Le(high, o);
      ceplat::StoreUtf16Le(low, o + 2);
      o += 4;
    } else {
      ceplat::StoreUtf16Le(static_cast<char16_t>(cp), o);
      o += 2;
    }
  }
}

namespace {

// ProfileHash made a piece at a time: every piece but the last a multiple of
// 32 bytes long.
class Hasher {
 public:
  void Add(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    m_size += n;
    for (; n >= 32; p += 32, n -= 32) {
      for (int k = 0; k < 4; ++k) {
        uint64_t word;
        std::memcpy(&word, p + 8 * k, 8);
        m_lanes[k] = Mix(m_lanes[k], word);
      }
    }
    for (int k = 0; n > 0; k = (k + 1) % 4) {
      uint64_t word = 0;
      size_t take = n < 8 ? n : 8;
      std::memcpy(&word, p, take);
      m_lanes[k] = Mix(m_lanes[k], word);
      p += take;
      n -= take;
    }
  }
  uint64_t Hash() const {
    uint64_t h = m_size;
    for (uint64_t lane : m_lanes) h = Mix(h, lane);
    return h;
  }

 private:
  static uint64_t Mix(uint64_t lane, uint64_t word) {
    lane = (lane ^ word) * 0xff51afd7ed558ccdull;
    return lane ^ (lane >> 31);
  }
  uint64_t m_lanes[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
  uint64_t m_size = 0;
};

// The pieces a check goes through a large text in, each hashed just before
// it is checked, while it is in the cache.
constexpr size_t kPiece = 64 * 1024;

// Where the first byte Windows-1252 leaves undefined is, or npos; ASCII is
// skipped eight bytes at a time.
size_t FindUndefinedIn1252(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if ((word & 0x8080808080808080ull) == 0) continue;
    for (size_t k = i; k < i + 8; ++k)
      if (!Windows1252Defines(static_cast<unsigned char>(p[k]))) return k;
  }
  for (; i < n; ++i)
    if (!Windows1252Defines(static_cast<unsigned char>(p[i]))) return i;
  return std::string_view::npos;
}

}  // namespace

bool Windows1252ToUnit(unsigned char byte, char16_t& unit) {
  if (byte < 0x80 || byte >= 0xA0) {
    unit = byte;
    return true;
  }
  unit = kWindows1252High[byte - 0x80];
  return unit != 0;
}

bool UnitToWindows1252(char16_t unit, unsigned char& byte) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    byte = static_cast<unsigned char>(unit);
    return true;
  }
  for (unsigned i = 0; i < 32; ++i) {
    if (kWindows1252High[i] == unit && unit != 0) {
      byte = static_cast<unsigned char>(0x80 + i);
      return true;
    }
  }
  return false;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    char16_t unit = 0xFFFD;
    Windows1252ToUnit(static_cast<unsigned char>(*p++), unit);
    utf8::unchecked::append(unit, std::back_inserter(out));
  }
  return out;
}

bool Utf8ToWindows1252(std::string_view utf8, std::string& out) {
  out.clear();
  out.reserve(utf8.size());
  const char* p = utf8.data();
  const char* end = p + utf8.size();
  while (p < end) {
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    uint32_t cp = utf8::unchecked::next(p);
    unsigned char byte;
    if (cp > 0xFFFF || !UnitToWindows1252(static_cast<char16_t>(cp), byte)) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

bool EncodingHolds(TextEncoding encoding, std::u16string_view text) {
  if (encoding != TextEncoding::Windows1252) return true;
  unsigned char byte;
  for (char16_t unit : text)
    if (!UnitToWindows1252(unit, byte)) return false;
  return true;
}

std::string_view EncodingMark(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8WithMark: return kUtf8Mark;
    case TextEncoding::Utf16Le: return kUtf16Mark;
    case TextEncoding::Utf8:
    case TextEncoding::Windows1252: break;
  }
  return {};
}

bool IsValidUtf8(std::string_view text, size_t& offset) {
  // ASCII, the common case, is skipped eight bytes at a time. A valid
  // sequence holds no ASCII byte, so each run of other bytes is checked on
  // its own.
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    const char* bad = utf8::find_invalid(run, p);
    if (bad != p) {
      offset = static_cast<size_t>(bad - text.data());
      return false;
    }
  }
  return true;
}

uint64_t ProfileHash(std::string_view bytes) {
  Hasher hasher;
  hasher.Add(bytes);
  return hasher.Hash();
}

bool DecodeProfileText(std::string&& bytes, TextEncoding& encoding, std::string& text, TextProblem& problem,
                       uint64_t* hash) {
  std::string_view view(bytes);
  if (view.size() >= 2 && view.substr(0, 2) == kUtf16Mark) {
    // Hashed before its text is made, in place of its bytes.
    if (hash != nullptr) *hash = ProfileHash(view);
    encoding = TextEncoding::Utf16Le;
    if ((view.size() - 2) % 2 != 0) {
      problem.offset = view.size() - 1;
      problem.line = LineOfUtf16(view, problem.offset);
      problem.what =
          "UTF-16 text with an odd number of bytes (a lone byte at offset " + std::to_string(problem.offset) + ")";
      return false;
    }
    std::string out;
    size_t bad = 0;
    if (!Utf16ToUtf8(bytes, out, bad)) {
      problem.offset = 2 + bad;
      problem.line = LineOfUtf16(view, problem.offset);
      problem.what = "an unpaired UTF-16 surrogate at byte offset " + std::to_string(problem.offset);
      return false;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    text = std::move(out);
    return true;
  }
  Hasher hasher;
  if (view.substr(0, 3) != kUtf8Mark && FirstSignificantLine(view) == kEightBitHeader) {
    encoding = TextEncoding::Windows1252;
    size_t bad = std::string_view::npos;
    for (size_t at = 0; at < view.size() && bad == std::string_view::npos; at += kPiece) {
      std::string_view piece = view.substr(at, kPiece);
      hasher.Add(piece);
      bad = FindUndefinedIn1252(piece);
      if (bad != std::string_view::npos) bad += at;
    }
    if (hash != nullptr) *hash = hasher.Hash();
    if (bad != std::string_view::npos) {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "0x%02X", static_cast<unsigned char>(view[bad]));
      problem.offset = bad;
      problem.line = LineOfBytes(view, bad);
      problem.what =
          std::string("a byte Windows-1252 does not define (") + hex + ") at byte offset " + std::to_string(bad);
      return false;
    }
    text = std::move(bytes);
    return true;
  }
  size_t skip = 0;
  encoding = TextEncoding::Utf8;
  if (view.size() >= 3 && view.substr(0, 3) == kUtf8Mark) {
    encoding = TextEncoding::Utf8WithMark;
    skip = 3;
  }
  // Each piece checked up to the last character that starts in it.
  size_t checked = skip, bad = 0;
  bool valid = true;
  for (size_t at = 0; at < view.size() && valid; at += kPiece) {
    size_t end = std::min(view.size(), at + kPiece);
    hasher.Add(view.substr(at, end - at));
    size_t upTo = end;
    while (upTo < view.size() && upTo > checked && (static_cast<unsigned char>(view[upTo]) & 0xC0) == 0x80) --upTo;
    if (upTo <= checked) continue;
    valid = IsValidUtf8(view.substr(checked, upTo - checked), bad);
    if (!valid) bad += checked;
    checked = upTo;
  }
  if (hash != nullptr) *hash = hasher.Hash();
  if (!valid) {
    problem.offset = bad;
    problem.line = LineOfBytes(view, problem.offset);
    problem.what = "invalid UTF-8 at byte offset " + std::to_string(problem.offset);
    return false;
  }
  if (skip != 0) bytes.erase(0, skip);
  text = std::move(bytes);
  return true;
}

bool DecodeUtf8ProfileText(std::string&& utf8, TextEncoding& encoding, std::string& text, TextProblem& problem) {
  std::string_view view(utf8);
  size_t skip = view.substr(0, 3) == kUtf8Mark ? 3 : 0;
  size_t bad = 0;
  if (!IsValidUtf8(view.substr(skip), bad)) {
    problem.offset = skip + bad;
    problem.line = LineOfBytes(view, problem.offset);
    problem.what = "invalid UTF-8 at byte offset " + std::to_string(problem.offset);
    return false;
  }
  encoding = skip != 0 ? TextEncoding::Utf8WithMark : TextEncoding::Utf8;
  if (skip == 0 && FirstSignificantLine(view) == kEightBitHeader) {
    encoding = TextEncoding::Windows1252;
    std::string eightBit;
    eightBit.reserve(view.size());
    for (const char* p = view.data(); p < view.data() + view.size();) {
      const char* at = p;
      uint32_t cp = utf8::unchecked::next(p);
      unsigned char byte;
      if (cp <= 0xFFFF && UnitToWindows1252(static_cast<char16_t>(cp), byte)) {
        eightBit.push_back(static_cast<char>(byte));
        continue;
      }
      char code[16];
      std::snprintf(code, sizeof(code), "U+%04X", cp);
      problem.offset = static_cast<size_t>(at - view.data());
      problem.line = LineOfBytes(view, problem.offset);
      problem.what = std::string("a REGEDIT4 text holds a character Windows-1252 cannot (") + code +
                     ") at byte offset " + std::to_string(problem.offset);
      return false;
    }
    text = std::move(eightBit);
    return true;
  }
  if (skip != 0) utf8.erase(0, skip);
  text = std::move(utf8);
  return true;
}

std::string EncodeProfileText(std::string_view text, TextEncoding encoding) {
  std::string out(EncodingMark(encoding));
  if (encoding == TextEncoding::Utf16Le) AppendUtf16(text, out);
  else out.append(text);
  return out;
}

}  // namespace handset
