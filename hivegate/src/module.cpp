// Hivegate's class entry for the shared COM frame, and the device open that
// all its methods share.
#include "driver_open.h"
#include "hivegate_object.h"

const ServerClass g_ServerClass = {&CLSID_Hivegate, &CHivegate::Create};

HANDLE OpenHivegateDevice(LPCWSTR pszName) { return OpenDriver(pszName, 0 /* no sharing */); }
