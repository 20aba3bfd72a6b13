// The simulated handset's registry: number and text values under the four
// predefined roots, read from and written to Windows registry export text
// ("Windows Registry Editor Version 5.00"). Key and value names compare
// without regard to ASCII case, as on the platform, and keep the case they
// were first given. Thread-safe.
#ifndef HANDSET_REGISTRY_H
#define HANDSET_REGISTRY_H

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "ceplatform.h"

namespace handset {

using WString = std::u16string;
using WStringView = std::u16string_view;

// dwError codes of the simulated drivers' registry answers.
constexpr DWORD kRegOk = 0;
constexpr DWORD kRegNotFound = 2;            // no such key or value
constexpr DWORD kRegBadRoot = 6;             // not one of the four roots
constexpr DWORD kRegBadText = 87;            // a name or text the export format cannot hold
constexpr DWORD kRegTypeMismatch = 1629;     // the value is of the other type

class Registry {
 public:
  enum class Type { Dword, String };
  struct Value {
    WString name;  // as first given
    Type type = Type::Dword;
    DWORD dword = 0;
    WString text;
  };

  Registry() = default;
  Registry(const Registry& other);
  Registry& operator=(const Registry& other);

  DWORD GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const;
  DWORD GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const;
  // Creates the key when it is missing; replaces a value of either type.
  DWORD SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value);
  DWORD SetString(DWORD hKey, WStringView path, WStringView name, WStringView value);
  bool HasValue(DWORD hKey, WStringView path, WStringView name) const;

  // True once a Set call has changed anything since the last ClearDirty.
  bool Dirty() const;
  void ClearDirty();

  // Export text: UTF-8, CRLF line ends, keys in order, one value a line.
  std::string ToRegText() const;
  // Parses export text (UTF-8, or UTF-16LE with its byte-order mark). On
  // failure returns false with "<source>:<line>: <problem>" and leaves `out`
  // as it was.
  static bool Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error);

  // "HKEY_LOCAL_MACHINE" for 0x80000002; empty for another value.
  static WString RootName(DWORD hKey);
  // 0x80000002 for "HKEY_LOCAL_MACHINE" (or, when allowed, "HKLM"); 0 for
  // another name.
  static DWORD RootFromName(WStringView name, bool allowShort = true);

 private:
  struct Key {
    WString path;                          // as first given
    std::map<WString, Value> values;       // by folded name
  };
  using KeyId = std::pair<DWORD, WString>;  // root, folded path

  static WString Fold(WStringView text);
  static WString Trim(WStringView path);
  static bool Storable(WStringView text);
  const Value* Find(DWORD hKey, WStringView path, WStringView name) const;
  DWORD Set(DWORD hKey, WStringView path, WStringView name, Value value);

  mutable std::mutex m_mutex;
  std::map<KeyId, Key> m_keys;
  bool m_dirty = false;
};

}  // namespace handset

#endif  // HANDSET_REGISTRY_H
