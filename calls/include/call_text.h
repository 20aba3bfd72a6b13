// Texts and numbers as the handset command writes and reads them: quoting
// and escaping for people and one-line logs, hexadecimal and decimal
// words, and the parsing of a number or a registry root from an argument.
// Apart from the method table, so that a caller that only escapes or reads
// numbers (the console) needs nothing of the servers.
#ifndef CALL_TEXT_H
#define CALL_TEXT_H

#include <stdexcept>
#include <string>

#include "ceplatform.h"

namespace server_calls {

// A bad argument, an unknown method, a wrong argument count; `what()` is one
// line naming the problem.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Numbers: decimal or 0x-prefixed hexadecimal, 32 bits; throws CallError
// naming `name`.
DWORD ParseDword(const std::string& text, const std::string& name);
// A registry root by name (HKLM, HKEY_LOCAL_MACHINE, any case) or index.
DWORD ParseRoot(const std::string& text);

// Text for people and for one-line logs: a quoted string with backslash
// escapes for the quote, the backslash and every control character (C0, DEL
// and C1), so that nothing in it can end the line or reach a terminal raw.
std::string Quote(const std::string& utf8);
// Control characters of a line escaped the same way, the rest as it is.
std::string EscapeControls(const std::string& utf8);
// A given text inside an error message: 'text', escaped so.
std::string Given(const std::string& text);
// "0x%08X"
std::string Hex32(DWORD value);
// "5", or "4294967295 (0xFFFFFFFF)" from 0x10000 up.
std::string DwordText(DWORD value);

}  // namespace server_calls

#endif  // CALL_TEXT_H
