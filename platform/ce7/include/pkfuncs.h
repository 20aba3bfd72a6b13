// A stand-in for the Windows CE 7 SDK's pkfuncs.h (the OEM side of the
// kernel's interface, which the servers' sources file reaches with
// WINCEOEM=1), for the Visual C++-mode build of the servers only: the kernel
// debug output they write to. Written by us; no SDK header was copied.
#ifndef CE7_PKFUNCS_H
#define CE7_PKFUNCS_H

#include <windows.h>

// One formatted message to the kernel's debug output (%s wide text, %S narrow
// text, the integer conversions). Exported by the core library by name.
EXTERN_C void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

#endif  // CE7_PKFUNCS_H
