// What differs between the compilers that build the servers, kept here and
// nowhere else. The servers are C++03: the handset's compiler is the Visual
// C++ of the Visual Studio 2008 generation, and off the handset GCC and Clang
// build them in that mode too.
#ifndef PORTABLE_H
#define PORTABLE_H

// A compile-time check in the idiom of C++03: the typedef of an array whose
// size is negative when the condition fails. `name` says what is checked and
// keeps each typedef's name its own.
#define QH_STATIC_ASSERT(condition, name) typedef char qh_static_assert_##name[(condition) ? 1 : -1]

// A plain (relaxed) load or store of a LONG that other threads may change or
// read at the same time: a snapshot, no ordering. GCC and Clang get their
// atomic builtins, which compile to the same single load or store and let
// ThreadSanitizer see that the access is atomic. The handset's compiler has
// no such builtins; an aligned 32-bit access is atomic on its processors, and
// volatile keeps the compiler from caching, tearing or dropping it.
#if defined(__GNUC__)
#define QH_LOAD_RELAXED(lValue) __atomic_load_n(&(lValue), __ATOMIC_RELAXED)
#define QH_STORE_RELAXED(lValue, lNew) __atomic_store_n(&(lValue), (lNew), __ATOMIC_RELAXED)
#else
#define QH_LOAD_RELAXED(lValue) (*static_cast<volatile LONG*>(&(lValue)))
#define QH_STORE_RELAXED(lValue, lNew) (*static_cast<volatile LONG*>(&(lValue)) = (lNew))
#endif

// A field that no code touches on purpose (reserved room in an object).
#if defined(__GNUC__)
#define QH_UNUSED_FIELD __attribute__((unused))
#else
#define QH_UNUSED_FIELD
#endif

// The number of elements of an array.
#define QH_COUNTOF(rg) (sizeof(rg) / sizeof((rg)[0]))

#endif  // PORTABLE_H
