// The encodings a profile may be written in: UTF-8 (with or without its
// byte-order mark) or UTF-16LE with its mark, as "Windows Registry Editor
// Version 5.00" files are; and, for a file without a mark whose header is
// "REGEDIT4", the 8-bit Windows-1252 code page that tools writing that older
// format use. Text is checked strictly on the way in, so that what is written
// out again is what was read: an invalid sequence, an overlong form, an
// encoded surrogate, a value above U+10FFFF, an unpaired UTF-16 surrogate or
// a byte that Windows-1252 leaves undefined is refused with the byte offset
// it starts at.
#ifndef HANDSET_PROFILE_TEXT_H
#define HANDSET_PROFILE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace handset {

enum class TextEncoding { Utf8, Utf8WithMark, Utf16Le, Windows1252 };

// The header of the older, 8-bit export format.
inline constexpr std::string_view kEightBitHeader = "REGEDIT4";

struct TextProblem {
  size_t line = 0;    // 1-based line of the offending bytes
  size_t offset = 0;  // byte offset in the file
  std::string what;   // "invalid UTF-8 at byte offset 12"
};

// Decodes a whole profile into its text, without a mark: UTF-16LE after its
// mark, and UTF-8 after its mark or without one, become UTF-8; a file
// without a mark whose first line that is neither blank nor a comment is
// kEightBitHeader is Windows-1252, and its text stays in those 8-bit bytes
// (each checked to be one the code page defines). `bytes` may be moved from.
// With `hash`, also gives ProfileHash of the bytes, made as they are checked.
bool DecodeProfileText(std::string&& bytes, TextEncoding& encoding, std::string& text, TextProblem& problem,
                       uint64_t* hash = nullptr);
// Profile text that is UTF-8 already, whatever its header says (a mark is
// dropped): checked as UTF-8; under kEightBitHeader it must hold only
// Windows-1252's characters, and is turned into that code page's bytes.
bool DecodeUtf8ProfileText(std::string&& utf8, TextEncoding& encoding, std::string& text, TextProblem& problem);
// The file's bytes for a profile's text (as DecodeProfileText gives it) in
// this encoding, mark included.
std::string EncodeProfileText(std::string_view text, TextEncoding encoding);
// Checked UTF-8 appended to `out` as UTF-16LE, and the number of bytes that
// takes.
void AppendUtf16(std::string_view utf8, std::string& out);
size_t Utf16Size(std::string_view utf8);
// The mark that starts a file of this encoding (empty for plain UTF-8 and
// Windows-1252).
std::string_view EncodingMark(TextEncoding encoding);

// The hash a save compares a profile's bytes by: four lanes of eight bytes,
// a few gigabytes a second. No guard against someone who sets out to make a
// file of the same hash (only the profile's owner can write it anyway).
uint64_t ProfileHash(std::string_view bytes);

// True when `text` is valid UTF-8; otherwise `offset` is where it stops being.
bool IsValidUtf8(std::string_view text, size_t& offset);

// Windows-1252: the character of a byte (false for the five bytes the code
// page leaves undefined), and the byte of a UTF-16 unit (false for a unit it
// has no byte for).
bool Windows1252ToUnit(unsigned char byte, char16_t& unit);
// Whether the code page defines the byte: all but 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D.
inline bool Windows1252Defines(unsigned char byte) {
  return (byte & 0xE0) != 0x80 || ((0x2001A002u >> (byte & 0x1F)) & 1) == 0;
}
bool UnitToWindows1252(char16_t unit, unsigned char& byte);
// Windows-1252 text, checked, as UTF-8; and UTF-8 as Windows-1252, false when
// the code page lacks one of its characters (`out` then undefined).
std::string Windows1252ToUtf8(std::string_view bytes);
bool Utf8ToWindows1252(std::string_view utf8, std::string& out);
// Whether every character of the text can be written in this encoding: in
// Windows-1252 only its own 251 characters; in the others all of Unicode.
bool EncodingHolds(TextEncoding encoding, std::u16string_view text);

}  // namespace handset

#endif  // HANDSET_PROFILE_TEXT_H
