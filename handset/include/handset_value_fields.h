/* The registry's value types as every door writes them: each type that has
 * a field of its own in the endpoint's JSON, with that field, the console's
 * option and the word the console prints it with. Every other type (and a
 * value whose bytes make none of its type) is "hex" with its type. The
 * endpoint publishes the table in GET /api/methods ("valueFields"), where
 * the panel and the Python package read it. C++ only. */
#ifndef HANDSET_VALUE_FIELDS_H
#define HANDSET_VALUE_FIELDS_H

#include <cstdint>
#include <string_view>

#include "handset.h"

namespace handset {

struct ValueField {
  uint32_t type;         // HANDSET_REG_...
  const char* typeName;  // "REG_DWORD"
  const char* field;     // "dword", the endpoint's JSON field
  const char* option;    // "--dword", the console's option
  const char* word;      // "dword", what the console prints before the value
};

// In the order every door lists them; "hex" (REG_BINARY and any other type)
// comes last.
inline constexpr ValueField kValueFields[] = {
    {HANDSET_REG_DWORD, "REG_DWORD", "dword", "--dword", "dword"},
    {HANDSET_REG_SZ, "REG_SZ", "string", "--string", "string"},
    {HANDSET_REG_EXPAND_SZ, "REG_EXPAND_SZ", "expandString", "--expand-string", "expand-string"},
    {HANDSET_REG_MULTI_SZ, "REG_MULTI_SZ", "multiString", "--multi-string", "multi-string"},
    {HANDSET_REG_QWORD, "REG_QWORD", "qword", "--qword", "qword"},
    {HANDSET_REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN", "dwordBigEndian", "--dword-big-endian", "dword-big-endian"},
    {HANDSET_REG_BINARY, "REG_BINARY", "hex", "--binary", "binary"},
};

// The row of a JSON field, or null.
inline const ValueField* ValueFieldNamed(std::string_view field) {
  for (const ValueField& f : kValueFields)
    if (field == f.field) return &f;
  return nullptr;
}

}  // namespace handset

#endif  // HANDSET_VALUE_FIELDS_H
