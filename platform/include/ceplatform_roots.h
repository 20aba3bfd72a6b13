// The platform's predefined registry roots, once for every layer above it:
// the key value a registry request carries, the index hosts number them by
// (0 to 3, as Hivegate's dwRootIndex and the handset's C API take them), the
// full name an export file writes and the short name people type. Included by
// the simulated handset, the call library, the endpoint and the hosts; not by
// the servers, which use the driver header's values. C++20.
#ifndef CEPLATFORM_ROOTS_H
#define CEPLATFORM_ROOTS_H

#include <cstdint>
#include <string_view>

namespace ceplat {

struct RegistryRoot {
  uint32_t hKey;               // 0x80000000 HKEY_CLASSES_ROOT ... 0x80000003 HKEY_USERS
  uint32_t index;              // 0 to 3, in the same order
  std::string_view name;       // "HKEY_LOCAL_MACHINE"
  std::string_view shortName;  // "HKLM"
};

inline constexpr RegistryRoot kRegistryRoots[] = {
    {0x80000000u, 0, "HKEY_CLASSES_ROOT", "HKCR"},
    {0x80000001u, 1, "HKEY_CURRENT_USER", "HKCU"},
    {0x80000002u, 2, "HKEY_LOCAL_MACHINE", "HKLM"},
    {0x80000003u, 3, "HKEY_USERS", "HKU"},
};

namespace detail {
constexpr bool SameAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

// The root of this full name or, with `allowShort`, short name, ASCII case
// ignored; null for anything else (an index is the caller's to parse).
constexpr const RegistryRoot* FindRegistryRoot(std::string_view name, bool allowShort = true) {
  for (const RegistryRoot& root : kRegistryRoots)
    if (detail::SameAsciiNoCase(name, root.name) || (allowShort && detail::SameAsciiNoCase(name, root.shortName)))
      return &root;
  return nullptr;
}

constexpr const RegistryRoot* RegistryRootByIndex(uint32_t index) {
  return index < sizeof(kRegistryRoots) / sizeof(kRegistryRoots[0]) ? &kRegistryRoots[index] : nullptr;
}

constexpr const RegistryRoot* RegistryRootByKey(uint32_t hKey) {
  for (const RegistryRoot& root : kRegistryRoots)
    if (root.hKey == hKey) return &root;
  return nullptr;
}

}  // namespace ceplat

#endif  // CEPLATFORM_ROOTS_H
