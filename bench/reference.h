// The floor the platform stand-in is measured against: the least a process
// can do for the same work on this machine. A device table of fixed slots
// reached through three virtual calls, with no heap and no lock; a plain
// formatting loop for one debug line; std::mutex for a critical section. The
// benchmark times each beside the stand-in's own call in one run.
//
// The table's and the loop's entry points are calls with the platform
// functions' arguments, kept out of line: a platform is a library its callers
// reach through calls, so a floor folded into the caller's loop would measure
// less than any platform could do.
#ifndef BENCH_REFERENCE_H
#define BENCH_REFERENCE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace reference {

using Unit = char16_t;

// A driver with the stream interface's three calls.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual uintptr_t Open(uint32_t access, uint32_t share) = 0;
  virtual bool IOControl(uintptr_t context, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* bytes) = 0;
  virtual void Close(uintptr_t context) = 0;
};

// Names to drivers, and open handles as indexes of a fixed table. One thread
// only: the floor has no lock.
class DeviceTable {
 public:
  static constexpr int kNames = 8;
  static constexpr int kSlots = 64;

  void Register(const Unit* name, Driver* driver) {
    for (auto& entry : m_names) {
      if (entry.driver == nullptr) {
        entry.name = name;
        entry.length = Length(name);
        entry.driver = driver;
        return;
      }
    }
  }

  __attribute__((noinline)) int Open(const Unit* name, uint32_t access, uint32_t share, void*, uint32_t, uint32_t,
                                     void*) {
    size_t length = Length(name);
    Driver* driver = nullptr;
    for (const auto& entry : m_names) {
      if (entry.driver != nullptr && entry.length == length &&
          std::memcmp(entry.name, name, length * sizeof(Unit)) == 0) {
        driver = entry.driver;
        break;
      }
    }
    if (driver == nullptr) return -1;
    for (int i = 0; i < kSlots; ++i) {
      int slot = (m_hint + i) % kSlots;
      if (m_slots[slot].driver == nullptr) {
        uintptr_t context = driver->Open(access, share);
        if (context == 0) return -1;
        m_slots[slot] = {driver, context};
        m_hint = slot + 1;
        return slot;
      }
    }
    return -1;
  }

  __attribute__((noinline)) bool IOControl(int h, uint32_t code, const void* in, uint32_t inSize, void* out,
                                           uint32_t outSize, uint32_t* bytes, void*) {
    if (h < 0 || h >= kSlots || m_slots[h].driver == nullptr) return false;
    return m_slots[h].driver->IOControl(m_slots[h].context, code, in, inSize, out, outSize, bytes);
  }

  __attribute__((noinline)) bool Close(int h) {
    if (h < 0 || h >= kSlots || m_slots[h].driver == nullptr) return false;
    m_slots[h].driver->Close(m_slots[h].context);
    m_slots[h].driver = nullptr;
    return true;
  }

 private:
  static size_t Length(const Unit* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
  }
  struct Name {
    const Unit* name = nullptr;
    size_t length = 0;
    Driver* driver = nullptr;
  };
  struct Slot {
    Driver* driver = nullptr;
    uintptr_t context = 0;
  };
  Name m_names[kNames];
  Slot m_slots[kSlots];
  int m_hint = 0;
};

using Sink = void (*)(void* context, const Unit* text, size_t length);

// Formats "%lu" conversions into a line on the stack and hands it to the
// sink, once: the least a debug line costs.
__attribute__((noinline)) inline void FormatLine(Sink sink, void* context, const Unit* format, ...) {
  va_list args;
  va_start(args, format);
  Unit line[260];
  size_t n = 0;
  for (const Unit* f = format; *f != 0 && n + 12 < 260; ++f) {
    if (f[0] == u'%' && f[1] == u'l' && f[2] == u'u') {
      unsigned long v = va_arg(args, unsigned int);
      Unit digits[12];
      int d = 0;
      do {
        digits[d++] = static_cast<Unit>(u'0' + v % 10);
        v /= 10;
      } while (v != 0);
      while (d > 0) line[n++] = digits[--d];
      f += 2;
    } else {
      line[n++] = *f;
    }
  }
  va_end(args);
  line[n] = 0;
  sink(context, line, n);
}

}  // namespace reference

#endif  // BENCH_REFERENCE_H
