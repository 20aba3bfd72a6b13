// Hivegate's trace line: "[K][<level>][ZVR][<source file>][<line>] <text>"
// and CR LF, one NKDbgPrintfW call per line. The text is a fixed format of the
// program; what a caller or a driver hands over is only ever an argument.
// The source file is the compile-time path of the logging statement, narrow
// text formatted with %S; the build makes it relative to the repository.
#ifndef HIVEGATE_TRACE_H
#define HIVEGATE_TRACE_H

#include "ceplatform.h"

// C++03 has no variadic macros, so there is one macro per count of arguments
// after the text: HG_TRACE_E and HG_TRACE_I for none, HG_TRACE_E1 for one.
#define HG_TRACE_FORMAT(level, text) TEXT("[K][") TEXT(level) TEXT("][ZVR][%S][%d] ") TEXT(text) TEXT("\r\n")

#define HG_TRACE_E(text) NKDbgPrintfW(HG_TRACE_FORMAT("E", text), __FILE__, __LINE__)
#define HG_TRACE_I(text) NKDbgPrintfW(HG_TRACE_FORMAT("I", text), __FILE__, __LINE__)
#define HG_TRACE_E1(text, arg1) NKDbgPrintfW(HG_TRACE_FORMAT("E", text), __FILE__, __LINE__, arg1)

#endif  // HIVEGATE_TRACE_H
