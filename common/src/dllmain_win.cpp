// The library entry routine of a server DLL on Windows: nothing to do at any
// notification. Compiled only into Windows builds.
#include "ceplatform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
