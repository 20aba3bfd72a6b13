// Profile text encodings; see profile_text.h. Checking and conversion are
// UTF8-CPP's; only the offsets of UTF-16 problems are found here.
#include "profile_text.h"

#include <utf8.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace handset {

namespace {

const char kUtf8Mark[] = "\xEF\xBB\xBF";
const char kUtf16Mark[] = "\xFF\xFE";

size_t LineOfUtf8(std::string_view bytes, size_t offset) {
  return 1 + static_cast<size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

size_t LineOfUtf16(std::string_view bytes, size_t offset) {
  size_t line = 1;
  for (size_t i = 2; i + 1 < offset + 1 && i + 1 < bytes.size(); i += 2)
    if (bytes[i] == '\n' && bytes[i + 1] == 0) ++line;
  return line;
}

// Where the first unpaired surrogate starts, or npos.
template <class Unit>
size_t FindUnpairedSurrogate(Unit unit, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char16_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) continue;
    if (u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      ++i;
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

std::string_view EncodingMark(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::Utf8WithMark: return kUtf8Mark;
    case TextEncoding::Utf16Le: return kUtf16Mark;
    case TextEncoding::Utf8: break;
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

bool DecodeProfileText(std::string&& bytes, TextEncoding& encoding, std::string& utf8, TextProblem& problem) {
  std::string_view view(bytes);
  if (view.size() >= 2 && view.substr(0, 2) == kUtf16Mark) {
    encoding = TextEncoding::Utf16Le;
    size_t units = (view.size() - 2) / 2;
    if ((view.size() - 2) % 2 != 0) {
      problem.offset = view.size() - 1;
      problem.line = LineOfUtf16(view, problem.offset);
      problem.what =
          "UTF-16 text with an odd number of bytes (a lone byte at offset " + std::to_string(problem.offset) + ")";
      return false;
    }
    const char* raw = view.data() + 2;
    auto unit = [raw](size_t i) {
      return static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                   (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    };
    size_t bad = FindUnpairedSurrogate(unit, units);
    if (bad != std::string::npos) {
      problem.offset = 2 + bad * 2;
      problem.line = LineOfUtf16(view, problem.offset);
      problem.what = "an unpaired UTF-16 surrogate at byte offset " + std::to_string(problem.offset);
      return false;
    }
    // Converted a slice at a time, never splitting a pair, so that the file
    // is not held twice over.
    std::string out;
    out.reserve(units + units / 8);
    char16_t slice[8192 + 1];
    for (size_t i = 0; i < units;) {
      size_t n = std::min<size_t>(8192, units - i);
      for (size_t k = 0; k < n; ++k) slice[k] = unit(i + k);
      if (slice[n - 1] >= 0xD800 && slice[n - 1] <= 0xDBFF && i + n < units) {
        slice[n] = unit(i + n);
        ++n;
      }
      utf8::unchecked::utf16to8(slice, slice + n, std::back_inserter(out));
      i += n;
    }
    bytes.clear();
    bytes.shrink_to_fit();
    utf8 = std::move(out);
    return true;
  }
  size_t skip = 0;
  encoding = TextEncoding::Utf8;
  if (view.size() >= 3 && view.substr(0, 3) == kUtf8Mark) {
    encoding = TextEncoding::Utf8WithMark;
    skip = 3;
  }
  size_t bad = 0;
  if (!IsValidUtf8(view.substr(skip), bad)) {
    problem.offset = skip + bad;
    problem.line = LineOfUtf8(view, problem.offset);
    problem.what = "invalid UTF-8 at byte offset " + std::to_string(problem.offset);
    return false;
  }
  if (skip != 0) bytes.erase(0, skip);
  utf8 = std::move(bytes);
  return true;
}

std::string EncodeProfileText(std::string_view utf8, TextEncoding encoding) {
  std::string out(EncodingMark(encoding));
  if (encoding != TextEncoding::Utf16Le) {
    out.append(utf8);
    return out;
  }
  // Each unit straight into the bytes, low byte first.
  struct Bytes {
    std::string* out;
    Bytes& operator*() { return *this; }
    Bytes& operator++() { return *this; }
    Bytes operator++(int) { return *this; }
    Bytes& operator=(uint16_t u) {
      out->push_back(static_cast<char>(u & 0xFF));
      out->push_back(static_cast<char>(u >> 8));
      return *this;
    }
  };
  out.reserve(out.size() + utf8.size() * 2);
  utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), Bytes{&out});
  return out;
}

}  // namespace handset
