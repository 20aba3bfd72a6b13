// The two COM interface identifiers the servers compare against, defined
// where the SDK's uuid.lib would give them, for the Visual C++-mode build of
// the servers on the stand-in SDK. The values are COM's published ones.
#include <objbase.h>

// {00000000-0000-0000-C000-000000000046}
EXTERN_C const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
EXTERN_C const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
