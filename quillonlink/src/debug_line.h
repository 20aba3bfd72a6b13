// QuillonLink's debug lines that carry values. Included by the sources of the
// service methods; compiled into the server on every build, C++03.
//
// A line is formatted once, by the bounded formatter, into a line buffer of
// QL_LINE_CCH units (a longer line is cut there and still written), and the
// finished text goes to NKDbgPrintfW as the argument of "%s". The format is
// always one of the program's fixed texts; a text of a host or a driver among
// the values is never read as a format.
#ifndef QUILLONLINK_DEBUG_LINE_H
#define QUILLONLINK_DEBUG_LINE_H

#include "ceplatform.h"

// The line buffer's size, terminator included.
#define QL_LINE_CCH 260

// Writes one line, formatted from pszFormat and the values after it, with one
// NKDbgPrintfW call.
void QlLine(LPCWSTR pszFormat, ...);

#endif  // QUILLONLINK_DEBUG_LINE_H
