// QuillonLink's class entry for the shared COM frame.
#include "quillonlink_object.h"

const ServerClass g_ServerClass = {&CLSID_QuillonLink, &CQuillonLink::Create};
