// Hivegate's trace line: "[K][<level>][ZVR][<source file>][<line>] <text>"
// and CR LF, one NKDbgPrintfW call per line. The text is a fixed format of the
// program; what a caller or a driver hands over is only ever an argument.
// The source file is the compile-time path of the logging statement, narrow
// text formatted with %S; the build makes it relative to the repository.
#ifndef HIVEGATE_TRACE_H
#define HIVEGATE_TRACE_H

#include "ceplatform.h"

#define HG_TRACE(level, text, ...)                                                                          \
  NKDbgPrintfW(TEXT("[K][") TEXT(level) TEXT("][ZVR][%S][%d] ") TEXT(text) TEXT("\r\n"), __FILE__, __LINE__ \
                   __VA_OPT__(, ) __VA_ARGS__)

#define HG_TRACE_E(text, ...) HG_TRACE("E", text __VA_OPT__(, ) __VA_ARGS__)
#define HG_TRACE_I(text, ...) HG_TRACE("I", text __VA_OPT__(, ) __VA_ARGS__)

#endif  // HIVEGATE_TRACE_H
