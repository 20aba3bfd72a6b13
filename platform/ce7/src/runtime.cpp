// What the handset's C++ runtime gives a DLL built with neither exceptions
// nor RTTI, for the Visual C++-mode build of the servers: the non-throwing
// operator new and operator delete on the core library's local heap, and the
// handler that a call of a pure virtual function reaches. Written by us; the
// build links no C or C++ runtime library (/nodefaultlib).
#include <windows.h>

#include <new>

const std::nothrow_t std::nothrow = std::nothrow_t();

// LocalAlloc gives memory aligned for any type; a request of 0 bytes still
// gets an object of its own.
void* __cdecl operator new(size_t cb, const std::nothrow_t&) throw() {
  return LocalAlloc(LMEM_FIXED, cb != 0 ? cb : 1);
}

void __cdecl operator delete(void* pv) throw() {
  if (pv != NULL) LocalFree(pv);
}

// Only an object used during its own construction or destruction calls a
// pure virtual function, and no server does. The handset's runtime ends the
// process there; this one stops at a breakpoint, which ends it as well when
// no debugger is attached.
extern "C" int __cdecl _purecall() {
  __debugbreak();
  return 0;
}
