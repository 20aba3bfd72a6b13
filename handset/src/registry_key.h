// The registry's keys: paths and names folded into UTF-8 the way the key
// index holds them, and the hashes the index and the value tables look
// them up by. Included by the registry's own sources only.
#ifndef HANDSET_REGISTRY_KEY_H
#define HANDSET_REGISTRY_KEY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registry.h"

namespace handset {

// A key path or value name folded into UTF-8 after its root's four bytes,
// the form the key index has, in one pass that also checks that the file
// could hold it (no control character, every surrogate one of a pair). The
// paths and names of driver requests (at most 260 units) fit the inline
// room, so a lookup allocates nothing; a longer text goes to the heap.
class FoldedUtf8 {
 public:
  FoldedUtf8(DWORD root, WStringView text);
  FoldedUtf8(const FoldedUtf8&) = delete;
  FoldedUtf8& operator=(const FoldedUtf8&) = delete;

  // False for a text the file could not hold; nothing else is set then.
  bool Storable() const { return m_storable; }
  std::string_view WithRoot() const { return m_view; }
  std::string_view Text() const { return m_view.substr(sizeof(DWORD)); }

 private:
  char m_inline[sizeof(DWORD) + 3 * 264];
  std::string m_heap;
  std::string_view m_view;
  bool m_storable = false;
};

// A text hashed eight bytes at a time: key paths and names are hashed on
// every driver request.
uint64_t TextHashOf(std::string_view text);

// The index of a value: its key and folded name, hashed.
inline uint64_t NameHash(uint32_t key, std::string_view foldedName) {
  uint64_t h = TextHashOf(foldedName);
  h ^= (static_cast<uint64_t>(key) + 1) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Key index lookups by a view of the key's name.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return static_cast<size_t>(TextHashOf(text)); }
};

}  // namespace handset

#endif  // HANDSET_REGISTRY_KEY_H
