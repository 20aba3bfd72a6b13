// QlLine: QuillonLink's debug lines that carry values (debug_line.h).
#include "debug_line.h"

#include <stdarg.h>

void QlLine(LPCWSTR pszFormat, ...) {
  WCHAR szLine[QL_LINE_CCH];
  va_list args;
  va_start(args, pszFormat);
  // A line cut at the buffer's end is written as it stands.
  StringCchVPrintfW(szLine, QL_LINE_CCH, pszFormat, args);
  va_end(args);
  NKDbgPrintfW(TEXT("%s"), szLine);
}
