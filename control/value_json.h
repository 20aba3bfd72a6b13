// Registry values of every type as the endpoint's JSON, both ways.
//
// A value is {"type": "REG_...", FIELD: ...} with one field by its type:
// "dword" (REG_DWORD), "string" (REG_SZ), "expandString" (REG_EXPAND_SZ, its
// %...% as written), "multiString" (REG_MULTI_SZ, a list), "qword"
// (REG_QWORD), "dwordBigEndian" (REG_DWORD_BIG_ENDIAN), or "hex" (the bytes,
// for every other type, and for a value whose bytes do not make one of its
// type). A type the platform names no type by is its number.
#ifndef HANDSET_CONTROL_VALUE_JSON_H
#define HANDSET_CONTROL_VALUE_JSON_H

#include <string>

#include <nlohmann/json.hpp>

#include "handset_running.h"
#include "request.h"

namespace handset::control {

// A value's type and bytes as {"type", FIELD}.
nlohmann::json TypedValue(uint32_t type, const std::string& data);
// A value's plain JSON where the state shows one: a number for a dword, a
// text for a string, the typed object for anything else.
nlohmann::json ValueJson(const RegistryValue& v);
// The type and bytes a PUT's body gives, from its one value field.
Refused ValueOfBody(const nlohmann::json& body, uint32_t& type, std::string& data);
// Every value of one key, by name, as ValueJson shows each.
nlohmann::json ValuesOf(const Handset& h, DWORD root, const char16_t* key);
// The number the little-endian bytes make.
uint64_t LittleEndian(const std::string& data);

}  // namespace handset::control

#endif  // HANDSET_CONTROL_VALUE_JSON_H
