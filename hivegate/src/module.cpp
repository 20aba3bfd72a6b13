// Hivegate's class entry for the shared COM frame.
#include "hivegate_object.h"

const ServerClass g_ServerClass = {&CLSID_Hivegate, &CHivegate::Create};
