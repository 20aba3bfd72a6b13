// What the fuzz targets' libFuzzer build puts between libFuzzer and the
// targets, so that a fixed seed and number of runs make the same inputs in
// every run (./dev fuzz-ci). libFuzzer decides what to keep and what to try
// next from what it sees of each run, and three things it sees depend on the
// process rather than on the input:
//
// - The operands of 64-bit comparisons, which it writes into later inputs.
//   Many are addresses: every pointer check of UndefinedBehaviorSanitizer (is
//   p + n past p, is p null), the standard library's pointer order, a pointer
//   to a stack buffer, all different from run to run under address
//   randomisation. Comparisons with an operand where this process's code,
//   stack, mappings and ASan's heap live (2^44 to 2^47) are not handed on;
//   whether one is kept depends on its values alone.
// - How deep the stack went, measured from libFuzzer's own frame. Frames that
//   align their locals to 32 bytes or more sit 16 bytes further down or not,
//   as the stack happened to be aligned when the process started. Each input
//   runs with the target entered at the same place within a page, and the
//   depth is reported from there.
// - How many blocks were allocated and freed during an input, which decides
//   whether libFuzzer runs the input again to look for a leak. Its own thread
//   (the one that watches the memory used) allocates and frees a few blocks
//   as it starts, just as the first inputs run. Only the thread that runs the
//   inputs is counted.
//
// The targets link a copy of libFuzzer in which its two comparison hooks, its
// call of the target and its installation of the allocation hooks are
// renamed (fuzz/CMakeLists.txt); this file, built without coverage or
// sanitizers, supplies the names in their place. Tail calls keep the caller's
// address for libFuzzer, which takes a comparison's place from it.
#include <cstddef>
#include <cstdint>

extern "C" {
void qh_libfuzzer_trace_cmp8(uint64_t a, uint64_t b);
void qh_libfuzzer_trace_const_cmp8(uint64_t a, uint64_t b);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

using MallocHook = void (*)(const volatile void* ptr, size_t size);
using FreeHook = void (*)(const volatile void* ptr);
int __sanitizer_install_malloc_and_free_hooks(MallocHook malloc_hook, FreeHook free_hook);

// The lowest stack address the instrumented code has reached; libFuzzer sets
// it to the address of a local of its own before each input and reports the
// difference.
extern thread_local uintptr_t __sancov_lowest_stack __attribute__((tls_model("initial-exec")));
}

namespace {

constexpr uint64_t kLowestAddress = uint64_t{1} << 44;
constexpr uint64_t kAddressEnd = uint64_t{1} << 47;

bool LikeAnAddress(uint64_t value) { return value >= kLowestAddress && value < kAddressEnd; }

constexpr uintptr_t kPage = 4096;

// Enters the target; `frame` is this function's own frame, which its
// caller puts at the same offset within a page every time.
__attribute__((noinline)) int Enter(const uint8_t* data, size_t size, uintptr_t& frame) {
  frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return LLVMFuzzerTestOneInput(data, size);
}

MallocHook g_onMalloc = nullptr;
FreeHook g_onFree = nullptr;
// Read on every allocation of every thread, the first ones included.
thread_local bool t_runsInputs __attribute__((tls_model("initial-exec"))) = false;

void OnMalloc(const volatile void* ptr, size_t size) {
  if (t_runsInputs) g_onMalloc(ptr, size);
}

void OnFree(const volatile void* ptr) {
  if (t_runsInputs) g_onFree(ptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_trace_cmp8(uint64_t a, uint64_t b) {
  if (LikeAnAddress(a) || LikeAnAddress(b)) return;
  [[clang::musttail]] return qh_libfuzzer_trace_cmp8(a, b);
}

extern "C" __attribute__((visibility("default"))) void __sanitizer_cov_trace_const_cmp8(uint64_t a, uint64_t b) {
  if (LikeAnAddress(a) || LikeAnAddress(b)) return;
  [[clang::musttail]] return qh_libfuzzer_trace_const_cmp8(a, b);
}

extern "C" int qh_libfuzzer_test_one_input(const uint8_t* data, size_t size) {
  uintptr_t origin = __sancov_lowest_stack;
  // This frame is 16-byte aligned; a gap of its offset within the page puts
  // the stack at a page boundary, and Enter's frame a fixed distance below.
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  void* gap = __builtin_alloca(here & (kPage - 1));
  asm volatile("" : : "r"(gap) : "memory");
  uintptr_t frame = 0;
  int result = Enter(data, size, frame);
  uintptr_t lowest = __sancov_lowest_stack;
  __sancov_lowest_stack = origin - (lowest < frame ? frame - lowest : 0);
  return result;
}

extern "C" int qh_libfuzzer_install_malloc_hooks(MallocHook malloc_hook, FreeHook free_hook) {
  g_onMalloc = malloc_hook;
  g_onFree = free_hook;
  t_runsInputs = true;
  return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}
