// Kernel debug output: the formatter, NKDbgPrintfW and its sink, the bounded
// StringCchPrintfW and StringCchVPrintfW, and UTF-16 <-> UTF-8 conversion for
// hosts.
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "internal.h"

namespace ceplat::detail {
namespace {

// The conversions' widths and precisions are bounded so that a format can
// never ask for an unbounded amount of padding.
constexpr int kMaxWidth = 4096;

// Writes sign, padding and digits in the order the flags ask for. Blanks go before the sign and
// zeros after it: -42 at width 6 gives "   -42", or "-00042" with zeroPad. With leftAlign the
// zeros are dropped and blanks follow the number.
template <class Output>
void PutNumber(Output& out, unsigned long long magnitude, bool negative, unsigned base, bool upper, int width,
               bool leftAlign, bool zeroPad) {
  // 64 bits need at most 20 decimal digits, so 24 units hold the bases 10 and 16 that FormatV
  // passes.
  WCHAR digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are emitted from the end of the array. The test stands at the
  // bottom so that zero still yields one digit.
  do {
    digits[n++] = static_cast<WCHAR>(set[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  int length = n + (negative ? 1 : 0);
  int pad = width > length ? width - length : 0;
  if (!leftAlign && !zeroPad)
    for (int i = 0; i < pad; ++i) out.Put(u' ');
  if (negative) out.Put(u'-');
  if (!leftAlign && zeroPad)
    for (int i = 0; i < pad; ++i) out.Put(u'0');
  while (n > 0) out.Put(digits[--n]);
  if (leftAlign)
    for (int i = 0; i < pad; ++i) out.Put(u' ');
}

// Measures the text first, since right alignment must put its padding out before the first unit. A
// negative precision means no limit. A null pointer prints as "(null)", itself cut by the
// precision: 3 gives "(nu".
template <class Output, class Unit>
void PutText(Output& out, const Unit* text, int precision, int width, bool leftAlign) {
  static const char kNull[] = "(null)";
  size_t length = 0;
  if (text == nullptr) {
    length = 6;
    if (precision >= 0 && static_cast<size_t>(precision) < length) length = static_cast<size_t>(precision);
  } else {
    // Never reads past the precision: a bounded conversion of an
    // unterminated text stops there.
    while ((precision < 0 || length < static_cast<size_t>(precision)) && text[length] != 0) ++length;
  }
  int pad = width > static_cast<int>(length) ? width - static_cast<int>(length) : 0;
  if (!leftAlign)
    for (int i = 0; i < pad; ++i) out.Put(u' ');
  if (text == nullptr) {
    for (size_t i = 0; i < length; ++i) out.Put(static_cast<WCHAR>(kNull[i]));
  } else if constexpr (std::is_same_v<Unit, WCHAR>) {
    // Wide text is already in the output's unit, so it goes over as one run; the other branch has
    // to widen unit by unit.
    out.PutRun(text, length);
  } else {
    // Narrow text is taken as 8-bit characters.
    for (size_t i = 0; i < length; ++i) out.Put(static_cast<WCHAR>(static_cast<std::make_unsigned_t<Unit>>(text[i])));
  }
  if (leftAlign)
    for (int i = 0; i < pad; ++i) out.Put(u' ');
}

}  // namespace

// Walks the format once and feeds any Output that has Put and PutRun, so bounded, message and
// string output share the same rules. Arguments are taken strictly in format order: a "*" width,
// then a "*" precision, then the value. Reading one with the wrong size would misplace those after
// it. A null format writes nothing.
template <class Output>
void FormatV(Output& out, const WCHAR* f, va_list args) {
  if (f == nullptr) return;
  while (*f != 0) {
    if (*f != u'%') {
      // Literal text up to the next conversion, copied as one run.
      const WCHAR* run = f;
      while (*f != 0 && *f != u'%') ++f;
      out.PutRun(run, static_cast<size_t>(f - run));
      continue;
    }
    // Remembers the percent sign so that an unknown or unfinished conversion can be copied out
    // from here.
    const WCHAR* start = f++;
    bool leftAlign = false, zeroPad = false;
    // Flags may repeat and come in either order. A zero here is a flag, so "%08x" is zero padding
    // with width 8.
    for (;; ++f) {
      if (*f == u'-') leftAlign = true;
      else if (*f == u'0') zeroPad = true;
      else break;
    }
    int width = 0;
    if (*f == u'*') {
      width = va_arg(args, int);
      // A negative "*" width means left alignment with the absolute value: -6 acts like "%-6".
      if (width < 0) {
        leftAlign = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= u'0' && *f <= u'9') width = width * 10 + (*f++ - u'0');
    }
    if (width > kMaxWidth) width = kMaxWidth;
    // -1 stands for no precision, while a lone "." means precision 0, which prints no text at all.
    int precision = -1;
    if (*f == u'.') {
      ++f;
      precision = 0;
      if (*f == u'*') {
        precision = va_arg(args, int);
        ++f;
      } else {
        while (*f >= u'0' && *f <= u'9') precision = precision * 10 + (*f++ - u'0');
      }
    }
    // Sizes: h (16-bit), l (the platform's 32-bit LONG), ll and I64 (64-bit).
    int size = 32;
    if (*f == u'h') {
      size = 16;
      ++f;
    } else if (f[0] == u'l' && f[1] == u'l') {
      size = 64;
      f += 2;
    } else if (*f == u'l') {
      ++f;
    } else if (f[0] == u'I' && f[1] == u'6' && f[2] == u'4') {
      size = 64;
      f += 3;
    }
    WCHAR conv = *f;
    if (conv == 0) {
      // A format that ends inside a conversion prints what it had.
      while (start != f) out.Put(*start++);
      break;
    }
    ++f;
    // Width, alignment and precision have no effect on "%%" and "%c"; each puts out exactly one
    // unit.
    switch (conv) {
      case u'%': out.Put(u'%'); break;
      case u'c': out.Put(static_cast<WCHAR>(va_arg(args, int))); break;
      case u's': PutText(out, va_arg(args, const WCHAR*), precision, width, leftAlign); break;
      case u'S': PutText(out, va_arg(args, const char*), precision, width, leftAlign); break;
      case u'd':
      case u'i': {
        // A variadic call widens a short to int, so "%hd" must fetch an int and then cut it down:
        // 70000 prints as 4464.
        long long v;
        if (size == 64) v = va_arg(args, long long);
        else if (size == 16) v = static_cast<short>(va_arg(args, int));
        else v = static_cast<int32_t>(va_arg(args, int));
        // Negates in unsigned arithmetic, because the most negative 64-bit value has no positive
        // counterpart in long long and negating it there would overflow.
        unsigned long long mag = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        PutNumber(out, mag, v < 0, 10, false, width, leftAlign, zeroPad);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        unsigned long long v;
        if (size == 64) v = va_arg(args, unsigned long long);
        else if (size == 16) v = static_cast<unsigned short>(va_arg(args, unsigned int));
        else v = static_cast<uint32_t>(va_arg(args, unsigned int));
        PutNumber(out, v, false, conv == u'u' ? 10 : 16, conv == u'X', width, leftAlign, zeroPad);
        break;
      }
      default:
        // Unknown conversions, "%n" among them, are printed as they stand
        // and consume no argument.
        while (start != f) out.Put(*start++);
        break;
    }
  }
}

namespace {

// Writes into the caller's buffer and keeps m_length at most m_cch - 1, so the terminator has a
// place. That needs m_cch to be at least 1, which StringCchVPrintfW checks before it builds one.
// Text that does not fit is dropped and remembered as truncation; what stays is a prefix of the
// full text.
class BoundedOutput {
 public:
  BoundedOutput(WCHAR* buffer, size_t cch) : m_buffer(buffer), m_cch(cch) {}
  void Put(WCHAR ch) {
    if (m_length + 1 < m_cch) m_buffer[m_length++] = ch;
    else m_truncated = true;
  }
  void PutRun(const WCHAR* text, size_t n) {
    // Room excludes the terminator: with 4 units in all and 1 used, 2 more fit.
    size_t room = m_cch - 1 - m_length;
    if (n > room) {
      n = room;
      m_truncated = true;
    }
    std::memcpy(m_buffer + m_length, text, n * sizeof(WCHAR));
    m_length += n;
  }
  // Must be called after formatting, since neither Put nor PutRun terminates the buffer.
  size_t Finish() {
    m_buffer[m_length] = 0;
    return m_length;
  }
  bool Truncated() const { return m_truncated; }

 private:
  WCHAR* m_buffer;
  size_t m_cch;
  size_t m_length = 0;
  bool m_truncated = false;
};

// A message buffer on the stack that moves to the heap only for long texts.
// Past the inline room, runs are still appended whole, so a message costs the
// same per unit at any length.
class MessageOutput {
 public:
  void Put(WCHAR ch) {
    if (m_length < kInline) m_inline[m_length++] = ch;
    else Spill(&ch, 1);
  }
  void PutRun(const WCHAR* text, size_t n) {
    // m_length passes kInline only once the message is on the heap.
    if (m_length <= kInline && n <= kInline - m_length) {
      std::memcpy(m_inline + m_length, text, n * sizeof(WCHAR));
      m_length += n;
      return;
    }
    Spill(text, n);
  }
  // The length alone tells where the text lives: Spill is entered only when the text outgrows
  // kInline, so a length of exactly kInline is still inline. The text has no terminator in the
  // inline buffer; readers must use Length.
  const WCHAR* Data() const { return m_length <= kInline ? m_inline : m_heap.data(); }
  size_t Length() const { return m_length; }

 private:
  void Spill(const WCHAR* text, size_t n) {
    // Tested before m_length grows, so the inline part is copied over on the first spill only.
    if (m_length <= kInline) {
      // The move to the heap, once, with room for this run and as much again
      // as the inline room held.
      m_heap.reserve(m_length + n + kInline);
      m_heap.assign(m_inline, m_length);
    }
    m_heap.append(text, n);
    m_length += n;
  }
  static constexpr size_t kInline = 1024;
  WCHAR m_inline[kInline];
  size_t m_length = 0;
  WString m_heap;
};

class StringOutput {
 public:
  void Put(WCHAR ch) { text.push_back(ch); }
  void PutRun(const WCHAR* run, size_t n) { text.append(run, n); }
  WString text;
};

// Function and context are published behind one pointer, so a writer on another thread cannot pair
// a new function with an old context.
struct Sink {
  DebugSinkFn fn;
  void* context;
};

// Strips every trailing line end, so "ok\r\n\r\n" becomes "ok" and one newline, and an empty
// message prints a blank line.
void DefaultSink(void*, const WCHAR* text, size_t length) {
  // One line per message: a trailing line end of the message's own is
  // replaced by ours.
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  std::string line = ToUtf8(WStringView(text, length));
  line.push_back('\n');
  // One write of the whole line: stdio locks the stream for it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Null means that no sink is set and Emit uses DefaultSink.
std::atomic<const Sink*> g_sink{nullptr};

// Taps are never taken away, so a slot once filled stays valid for every
// writer that has read it. While none is installed a message costs one load
// of the count.
struct Tap {
  DebugTapFn fn;
  void* context;
};
constexpr size_t kMaxTaps = 8;
std::atomic<const Tap*> g_taps[kMaxTaps];
std::atomic<size_t> g_tapCount{0};

// Slots are filled from the front and never emptied, so the first null one ends the list. The
// acquire load makes the tap's fields visible before they are used.
[[gnu::noinline]] void RunTaps(const WCHAR* text, size_t length, const void* caller) {
  for (std::atomic<const Tap*>& slot : g_taps) {
    const Tap* tap = slot.load(std::memory_order_acquire);
    if (tap == nullptr) break;
    tap->fn(tap->context, text, length, caller);
  }
}

// Taps see the message before the sink does, and they get the caller's address, which the sink
// does not.
void Emit(const WCHAR* text, size_t length, const void* caller) {
  if (g_tapCount.load(std::memory_order_acquire) != 0) [[unlikely]]
    RunTaps(text, length, caller);
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) DefaultSink(nullptr, text, length);
  else sink->fn(sink->context, text, length);
}

}  // namespace
}  // namespace ceplat::detail

namespace ceplat {

void SetDebugSink(DebugSinkFn pfn, void* pContext) {
  detail::PublishKeepingTheOld(detail::g_sink, pfn ? new detail::Sink{pfn, pContext} : nullptr);
}

// Returns false for a null function or when all kMaxTaps slots are taken. The mutex serialises
// installers only; writers read the slots without it.
bool AddDebugTap(DebugTapFn pfn, void* pContext) {
  if (pfn == nullptr) return false;
  static std::mutex tapMutex;
  std::lock_guard lock(tapMutex);
  for (std::atomic<const detail::Tap*>& slot : detail::g_taps) {
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    // The slot is stored before the count is raised, so a writer that sees the new count also
    // finds the tap.
    slot.store(new detail::Tap{pfn, pContext}, std::memory_order_release);
    detail::g_tapCount.fetch_add(1, std::memory_order_release);
    return true;
  }
  return false;
}

WString FormatW(const WCHAR* pszFormat, ...) {
  detail::StringOutput out;
  va_list args;
  va_start(args, pszFormat);
  detail::FormatV(out, pszFormat, args);
  va_end(args);
  // A member of a local object is not moved implicitly on return; without the move the text would
  // be copied.
  return std::move(out.text);
}

}  // namespace ceplat

using namespace ceplat::detail;

// Formats the whole message first and emits it in one piece. The return address has to be taken in
// this function itself, where it names the code that asked for the message.
extern "C" void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
  MessageOutput out;
  va_list args;
  va_start(args, lpszFmt);
  FormatV(out, lpszFmt, args);
  va_end(args);
  Emit(out.Data(), out.Length(), __builtin_return_address(0));
}

// On bad arguments a usable buffer is still emptied, so the caller does not read stale text.
// Truncated output stays in place, terminated: 12345 with "%d" into 4 units leaves "123" and
// returns STRSAFE_E_INSUFFICIENT_BUFFER.
extern "C" HRESULT StringCchVPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, va_list argList) {
  if (pszDest == nullptr || cchDest == 0 || pszFormat == nullptr) {
    if (pszDest != nullptr && cchDest != 0) pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  BoundedOutput out(pszDest, cchDest);
  FormatV(out, pszFormat, argList);
  out.Finish();
  return out.Truncated() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

extern "C" HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  HRESULT hr = StringCchVPrintfW(pszDest, cchDest, pszFormat, args);
  va_end(args);
  return hr;
}

// Copies until cchToCopy units or the source's terminator, whichever comes first, so a source
// without a terminator is fine if it holds cchToCopy units. A count of 0 gives an empty string and
// S_OK.
extern "C" HRESULT StringCchCopyNW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc, size_t cchToCopy) {
  if (pszDest == nullptr || cchDest == 0) return STRSAFE_E_INVALID_PARAMETER;
  if (pszSrc == nullptr) {
    pszDest[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t i = 0;
  while (i < cchToCopy && pszSrc[i] != 0) {
    // Reached only with another unit still to copy, so the last place goes to the terminator:
    // "abc" fits in 4 units, while "abcd" leaves "abc" and reports the short buffer.
    if (i + 1 == cchDest) {
      pszDest[i] = 0;
      return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    pszDest[i] = pszSrc[i];
    ++i;
  }
  pszDest[i] = 0;
  return S_OK;
}

extern "C" HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc) {
  // The largest size_t lifts the count limit, leaving the source's terminator or the destination's
  // size to end the copy.
  return StringCchCopyNW(pszDest, cchDest, pszSrc, static_cast<size_t>(-1));
}
