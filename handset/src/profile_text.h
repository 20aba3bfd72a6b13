// The encodings a profile may be written in: UTF-8 (with or without its
// byte-order mark) or UTF-16LE with its mark. Text is checked strictly on the
// way in, so that what is written out again is what was read: an invalid
// sequence, an overlong form, an encoded surrogate, a value above U+10FFFF or
// an unpaired UTF-16 surrogate is refused with the byte offset it starts at.
#ifndef HANDSET_PROFILE_TEXT_H
#define HANDSET_PROFILE_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace handset {

enum class TextEncoding { Utf8, Utf8WithMark, Utf16Le };

struct TextProblem {
  size_t line = 0;    // 1-based line of the offending bytes
  size_t offset = 0;  // byte offset in the file
  std::string what;   // "invalid UTF-8 at byte offset 12"
};

// Decodes a whole profile into UTF-8 without its mark. `bytes` may be moved
// from when it is UTF-8 already.
bool DecodeProfileText(std::string&& bytes, TextEncoding& encoding, std::string& utf8, TextProblem& problem);
// The file's bytes for UTF-8 text in this encoding, mark included.
std::string EncodeProfileText(std::string_view utf8, TextEncoding encoding);
// The mark that starts a file of this encoding (empty for plain UTF-8).
std::string_view EncodingMark(TextEncoding encoding);

// True when `text` is valid UTF-8; otherwise `offset` is where it stops being.
bool IsValidUtf8(std::string_view text, size_t& offset);

}  // namespace handset

#endif  // HANDSET_PROFILE_TEXT_H
