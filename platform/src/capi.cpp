// The C API for hosts in other languages, and the platform's interface
// identifiers.
#include "internal.h"

// The two identifiers differ only in their first field; they are the fixed values COM defines, so
// they must match bit for bit.
extern "C" const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
extern "C" const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// Packs the host's function and its user pointer into one object, because SetDebugSink carries a
// single context pointer.
struct CSink {
  ceplat_debug_sink fn;
  void* user;
};

// Adapter from the platform's sink signature to the C one. The length counts 16-bit units, not
// bytes, and the assertion keeps the pointer cast from changing the unit size.
void CallCSink(void* context, const WCHAR* text, size_t length) {
  auto* sink = static_cast<CSink*>(context);
  static_assert(sizeof(WCHAR) == sizeof(uint16_t));
  sink->fn(sink->user, reinterpret_cast<const uint16_t*>(text), length);
}

}  // namespace

// A null sink drops the host's function, and messages go to the default sink again.
extern "C" void ceplat_set_debug_sink(ceplat_debug_sink sink, void* user) {
  if (sink == nullptr) {
    ceplat::SetDebugSink(nullptr, nullptr);
    return;
  }
  // Kept for the life of the process, like the sinks themselves.
  ceplat::SetDebugSink(CallCSink, new CSink{sink, user});
}

extern "C" uint64_t ceplat_count(int kind) {
  ceplat::VerifierCounts c = ceplat::GetVerifierCounts();
  switch (kind) {
    case CEPLAT_OPEN_DEVICES: return c.openDevices;
    case CEPLAT_OPEN_EVENTS: return c.openEvents;
    case CEPLAT_OPEN_CRITICAL_SECTIONS: return c.openCriticalSections;
    case CEPLAT_DOUBLE_CLOSES: return c.doubleCloses;
    case CEPLAT_CLOSED_HANDLE_USES: return c.closedHandleUses;
    case CEPLAT_INVALID_HANDLE_USES: return c.invalidHandleUses;
    case CEPLAT_CRITICAL_SECTION_MISUSES: return c.criticalSectionMisuses;
    case CEPLAT_BLOCKED_WAITS: return ceplat::BlockedWaits();
    default: return 0;
  }
}

extern "C" void ceplat_fail_call(const char* function, uint32_t last_error, uint32_t count, uint32_t skip) {
  ceplat::FailCall(function, last_error, count, skip);
}

extern "C" void ceplat_clear_faults(void) { ceplat::ClearFaults(); }
