// Opening one of the maker's drivers the way both servers do: read and write
// access, an existing device, no security attributes, flags or template. The
// share mode, and what counts as a failed open, differ by caller.
#ifndef DRIVER_OPEN_H
#define DRIVER_OPEN_H

#include "ceplatform.h"

inline HANDLE OpenDriver(LPCWSTR pszName, DWORD dwShareMode) {
  return CreateFileW(pszName,                       // the device's name
                     GENERIC_READ | GENERIC_WRITE,  // access
                     dwShareMode,                   // share mode
                     NULL,                          // security attributes
                     OPEN_EXISTING,                 // creation disposition
                     0,                             // flags and attributes
                     NULL);                         // template file
}

// The keyboard monitor and the device information reads also count a null
// handle as a failed open.
inline bool IsOpenHandle(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }

#endif  // DRIVER_OPEN_H
