// Registry export files as export tools write them, for the tests of the
// reader and of the handset that loads them: one of the current format with
// every value form in it, one of the older 8-bit format; and UTF-16 profiles
// made from ASCII. Plain C++, no handset header: tests of the registry alone
// and tests of the running handset both use it.
#ifndef PROFILE_SAMPLES_H
#define PROFILE_SAMPLES_H

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// UTF-16LE bytes, mark included, for ASCII text with some raw units spliced
// in where `units` says (each unit replaces one '#').
inline std::string Utf16(const std::string& ascii, const std::vector<uint16_t>& units = {}) {
  std::string out = "\xFF\xFE";
  size_t next = 0;
  for (char ch : ascii) {
    uint16_t u = static_cast<unsigned char>(ch);
    if (ch == '#' && next < units.size()) u = units[next++];
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Every form, with CRLF line ends, the lowercase digits export tools write
// and a few uppercase ones, lines continued as those tools wrap them, a
// deleted value, and a key made and then deleted with what is below it.
// Under HKEY_LOCAL_MACHINE\Software\Forms:
//   @ "default" (String), Text (String), Number 42 (Dword), Binary 01 02 ab cd,
//   None (no bytes), Path "%SystemRoot%\a" (ExpandString), Big 42
//   (DwordBigEndian), List "a" "bc" (MultiString), Quad 42 (Qword), HexText
//   "hi" (String as hex(1)), HexNumber 7 (Dword as hex(4)), Other ff (type
//   0x1234abcd); Gone deleted; the key Old deleted.
inline const std::string kEveryFormExport =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Forms]\r\n"
    "@=\"default\"\r\n"
    "\"Text\"=\"a \\\"quoted\\\" \\\\ text\"\r\n"
    "\"Number\"=dword:0000002A\r\n"
    "\"Binary\"=hex:01,02,ab,CD\r\n"
    "\"None\"=hex(0):\r\n"
    "\"Path\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
    "  00,25,00,5c,00,61,00,00,00\r\n"
    "\"Big\"=hex(5):00,00,00,2a\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,\\\r\n"
    "  63,00,00,00,00,00\r\n"
    "\"Quad\"=hex(b):2a,00,00,00,00,00,00,00\r\n"
    "\"HexText\"=hex(1):68,00,69,00,00,00\r\n"
    "\"HexNumber\"=hex(4):07,00,00,00\r\n"
    "\"Other\"=hex(1234abcd):ff\r\n"
    "\"Gone\"=dword:00000001\r\n"
    "\"Gone\"=-\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Forms\\Old]\r\n"
    "\"X\"=dword:00000001\r\n"
    "\r\n"
    "[-HKEY_LOCAL_MACHINE\\Software\\Forms\\Old]\r\n";

// The older format: 8-bit Windows-1252 text, its hex texts one byte a
// character. Under HKEY_CURRENT_USER\Software\Café: Name "Müller €"
// (String), Path "%TEMP%" (ExpandString), List "a" "é" (MultiString), Count
// 3 (Dword).
inline const std::string kRegedit4Export =
    "REGEDIT4\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Caf\xE9]\r\n"
    "\"Name\"=\"M\xFCller \x80\"\r\n"
    "\"Path\"=hex(2):25,54,45,4d,50,25,00\r\n"
    "\"List\"=hex(7):61,00,e9,00,00\r\n"
    "\"Count\"=dword:00000003\r\n";

}  // namespace testsupport

#endif  // PROFILE_SAMPLES_H
