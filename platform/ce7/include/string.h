// A stand-in for the handset compiler's string.h, for the Visual C++-mode
// build of the servers only: the two memory functions they and the
// compiler's generated code call, which the core library exports by name.
// Written by us from the C standard; no SDK or C library header was copied.
#ifndef CE7_STRING_H
#define CE7_STRING_H

#include <stddef.h>

extern "C" {
void* __cdecl memset(void* pDest, int iValue, size_t cb);
int __cdecl memcmp(const void* p1, const void* p2, size_t cb);
}

#endif  // CE7_STRING_H
