// The registry's writer, as far as the rest of the registry needs it: the
// bytes a value's hex line writes. The writer itself (registry_write.cpp)
// renders a document with a registry's changes applied. Included by the
// registry's own sources only.
#ifndef HANDSET_REGISTRY_WRITE_H
#define HANDSET_REGISTRY_WRITE_H

#include <string>

#include "profile_text.h"
#include "registry.h"

namespace handset {

// The bytes a hex line writes for a value: its own, except that a REGEDIT4
// file writes a text's units as Windows-1252 bytes. False when that cannot
// be done (a unit the code page lacks, or an odd number of bytes).
bool FileBytes(TextEncoding encoding, const Registry::Value& value, std::string& out);

}  // namespace handset

#endif  // HANDSET_REGISTRY_WRITE_H
