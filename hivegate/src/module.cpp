// Hivegate's class entry for the shared COM frame, and the device open that
// all its methods share.
#include "hivegate_object.h"

const ServerClass g_ServerClass = {&CLSID_Hivegate, &CHivegate::Create};

HANDLE OpenHivegateDevice(LPCWSTR pszName) {
  return CreateFileW(pszName,
                     GENERIC_READ | GENERIC_WRITE,  // access
                     0,                             // share mode: none
                     nullptr,                       // security attributes
                     OPEN_EXISTING,                 // creation disposition
                     0,                             // flags and attributes
                     nullptr);                      // template file
}
