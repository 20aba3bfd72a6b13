// The simulated registry over its export text; see registry.h. Here the
// API: lookups through the two caches (the remembered lookups and a
// thread's own number reads), the changes made since loading and the
// generations that keep both caches true to them.
#include "registry.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ceplatform_roots.h"
#include "profile_text.h"
#include "registry_document.h"
#include "registry_key.h"
#include "registry_text.h"
#include "registry_write.h"

namespace handset {

const char* Registry::TypeName(Type type) {
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  auto number = static_cast<uint32_t>(type);
  return number < sizeof(kNames) / sizeof(kNames[0]) ? kNames[number] : nullptr;
}

Registry::Value Registry::MakeValue(WString name, Type type, std::string data) {
  Value value;
  value.name = std::move(name);
  value.type = type;
  if (type == Type::Dword && data.size() == 4) {
    value.dword = static_cast<DWORD>(static_cast<unsigned char>(data[0])) |
                  static_cast<DWORD>(static_cast<unsigned char>(data[1])) << 8 |
                  static_cast<DWORD>(static_cast<unsigned char>(data[2])) << 16 |
                  static_cast<DWORD>(static_cast<unsigned char>(data[3])) << 24;
  }
  if (type == Type::String || type == Type::ExpandString) {
    for (size_t i = 0; i < data.size() / 2 && UnitAt(data, i) != 0; ++i) value.text.push_back(UnitAt(data, i));
  }
  value.data = std::move(data);
  return value;
}

namespace {

std::atomic<uint64_t> g_generations{0};

// A thread's own last number reads, looked at before the registry's lock is
// taken: a driver reading a sensor or a device-information value again finds
// it here while the registry is unchanged. Only the pointer is thread-local
// (a few bytes of the static block even when the library is loaded late);
// the reads are allocated once, on the thread's first miss.
#if defined(__GNUC__) && !defined(_WIN32)
#define HS_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define HS_FAST_TLS
#endif

constexpr size_t kNumberReadCch = 64;

struct NumberRead {
  const void* registry = nullptr;
  uint64_t generation = 0;
  DWORD hKey = 0;
  uint16_t pathLength = 0;
  uint16_t nameLength = 0;
  WCHAR path[kNumberReadCch];
  WCHAR name[kNumberReadCch];
  DWORD error = 0;
  DWORD dword = 0;
};

struct NumberReads {
  NumberRead entries[8];
  static size_t Slot(DWORD hKey, WStringView path, WStringView name) {
    return (hKey + path.size() * 31 + name.size() * 131 + (name.empty() ? 0 : name.front() * 5u)) % 8;
  }
};

thread_local NumberReads* t_numberReads HS_FAST_TLS = nullptr;

// Frees the thread's reads when it ends; made on the first allocation.
struct NumberReadsRelease {
  ~NumberReadsRelease() {
    delete t_numberReads;
    t_numberReads = nullptr;
  }
};
thread_local NumberReadsRelease t_numberReadsRelease;

bool SameText(const WCHAR* kept, uint16_t keptLength, WStringView text) {
  return keptLength == text.size() && std::memcmp(kept, text.data(), text.size() * sizeof(WCHAR)) == 0;
}

// Whether `path` is `top` or a path below it.
bool AtOrBelow(std::string_view path, std::string_view top) {
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '\\');
}

}  // namespace

uint64_t Registry::NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

Registry::Registry() : m_doc(EmptyDocument()), m_base(NextGeneration()), m_generation(NextGeneration()) {}
Registry::~Registry() = default;

Registry::Registry(const Registry& other) : m_base(NextGeneration()), m_generation(NextGeneration()) {
  std::lock_guard lock(other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_keyDeletions = other.m_keyDeletions;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
}

Registry& Registry::operator=(const Registry& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(m_mutex, other.m_mutex);
  m_doc = other.m_doc;
  m_changes = other.m_changes;
  m_keyDeletions = other.m_keyDeletions;
  m_clock = other.m_clock;
  m_replaced = other.m_replaced;
  m_base = NextGeneration();
  m_generation.store(NextGeneration(), std::memory_order_release);
  return *this;
}

WString Registry::Fold(WStringView text) {
  WString out(text);
  for (WCHAR& ch : out)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<WCHAR>(ch - u'A' + u'a');
  return out;
}

WStringView Registry::Trim(WStringView path) {
  while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return path;
}

// The export format is line-based: control characters cannot be written
// in a quoted text, and the file is Unicode text, so every surrogate must be
// one of a pair.
bool Registry::Storable(WStringView text) {
  for (size_t i = 0; i < text.size(); ++i) {
    WCHAR ch = text[i];
    if (ch < 0x20 || (ch >= 0xDC00 && ch <= 0xDFFF)) return false;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

bool Registry::Holds(const Document& doc, WStringView path, const Value& value) {
  if (doc.encoding != TextEncoding::Windows1252) return true;
  std::string bytes;
  return EncodingHolds(doc.encoding, path) && EncodingHolds(doc.encoding, value.name) &&
         FileBytes(doc.encoding, value, bytes);
}

bool Registry::IsRoot(DWORD hKey) { return ceplat::RegistryRootByKey(hKey) != nullptr; }

WString Registry::RootName(DWORD hKey) {
  const ceplat::RegistryRoot* root = ceplat::RegistryRootByKey(hKey);
  return root == nullptr ? WString() : WString(root->name.begin(), root->name.end());
}

DWORD Registry::RootFromName(WStringView name, bool allowShort) {
  const ceplat::RegistryRoot* root = ceplat::FindRegistryRoot(ceplat::ToUtf8(name), allowShort);
  return root == nullptr ? 0 : root->hKey;
}

bool Registry::Covered(DWORD hKey, std::string_view foldedPath) const {
  if (m_keyDeletions.empty()) return false;
  KeyId id{hKey, {}};
  for (size_t i = 0; i <= foldedPath.size(); ++i) {
    if (i != foldedPath.size() && foldedPath[i] != '\\') continue;
    id.second.assign(foldedPath.substr(0, i));
    if (m_keyDeletions.count(id) != 0) return true;
  }
  return false;
}

bool Registry::HasKeyLocked(DWORD hKey, std::string_view foldedPath) const {
  for (auto it = m_changes.lower_bound(ChangeView{hKey, foldedPath, {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey &&
       std::string_view(std::get<1>(it->first)).substr(0, foldedPath.size()) == foldedPath;
       ++it)
    if (!it->second.deleted && AtOrBelow(std::get<1>(it->first), foldedPath)) return true;
  const Document& doc = *m_doc;
  uint32_t index;
  std::string scratch;
  std::string_view own;
  if (doc.OwnKey(Document::KeyName(hKey, foldedPath), scratch, own) && doc.FindKey(own, index) &&
      !Covered(hKey, foldedPath))
    return true;
  for (const auto& [name, key] : doc.keyIndex) {
    DWORD root;
    std::memcpy(&root, name.data(), sizeof(root));
    std::string path = doc.Utf8Of(std::string_view(name).substr(sizeof(root)));
    if (root == hKey && AtOrBelow(path, foldedPath) && !Covered(hKey, path)) return true;
  }
  return false;
}

Registry::Found Registry::Find(DWORD hKey, WStringView path, WStringView name) const {
  size_t slot = (hKey * 7 + path.size() * 31 + name.size() * 131 + (path.empty() ? 0 : path.back() * 17u) +
                 (name.empty() ? 0 : name.front() * 5u)) %
                (sizeof(m_remembered) / sizeof(m_remembered[0]));
  Remembered& r = m_remembered[slot];
  uint64_t generation = m_generation.load(std::memory_order_relaxed);
  if (r.generation == generation && r.hKey == hKey && r.pathLength == path.size() && r.nameLength == name.size() &&
      std::memcmp(r.path, path.data(), path.size() * sizeof(WCHAR)) == 0 &&
      std::memcmp(r.name, name.data(), name.size() * sizeof(WCHAR)) == 0)
    return r.found;
  Found found = Look(hKey, path, name);
  if (path.size() <= kRememberedCch && name.size() <= kRememberedCch) {
    r.generation = generation;
    r.hKey = hKey;
    r.pathLength = static_cast<uint16_t>(path.size());
    r.nameLength = static_cast<uint16_t>(name.size());
    std::memcpy(r.path, path.data(), path.size() * sizeof(WCHAR));
    std::memcpy(r.name, name.data(), name.size() * sizeof(WCHAR));
    r.found = found;
  }
  return found;
}

Registry::Found Registry::Look(DWORD hKey, WStringView path, WStringView name) const {
  Found found;
  FoldedUtf8 key(hKey, Trim(path)), folded(hKey, name);
  // A path or name that the file could not hold was never stored.
  if (!key.Storable() || !folded.Storable()) return found;
  auto change = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  if (change != m_changes.end()) {
    if (!change->second.deleted) {
      found.change = &change->second;
      found.type = change->second.value.type;
    }
    return found;
  }
  if (Covered(hKey, key.Text())) return found;
  uint32_t index;
  Document::Record record;
  std::string keyScratch, nameScratch;
  std::string_view ownKey, ownName;
  if (m_doc->OwnKey(key.WithRoot(), keyScratch, ownKey) && m_doc->Own(folded.Text(), nameScratch, ownName) &&
      m_doc->FindKey(ownKey, index) && m_doc->FindValue(index, ownName, record) &&
      m_doc->Peek(record, found.type, found.number, found.dword)) {
    found.inText = true;
    found.line = record.line;
  }
  return found;
}

DWORD Registry::GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  // The thread's own read of this value, while the registry is as it was.
  NumberReads* reads = t_numberReads;
  size_t slot = NumberReads::Slot(hKey, path, name);
  if (reads != nullptr) {
    const NumberRead& r = reads->entries[slot];
    if (r.registry == this && r.generation == m_generation.load(std::memory_order_acquire) && r.hKey == hKey &&
        SameText(r.path, r.pathLength, path) && SameText(r.name, r.nameLength, name)) {
      if (r.error == kRegOk) value = r.dword;
      return r.error;
    }
  }
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  DWORD error = kRegOk, dword = 0;
  if (found.change != nullptr) {
    const Value& v = found.change->value;
    if (v.type != Type::Dword || v.data.size() != 4) error = kRegTypeMismatch;
    else dword = v.dword;
  } else if (!found.inText) {
    error = kRegNotFound;
  } else if (!found.number) {
    error = kRegTypeMismatch;
  } else {
    dword = found.dword;
  }
  if (path.size() <= kNumberReadCch && name.size() <= kNumberReadCch) {
    if (reads == nullptr) {
      static_cast<void>(&t_numberReadsRelease);
      reads = t_numberReads = new NumberReads;
    }
    NumberRead& r = reads->entries[slot];
    r.registry = this;
    r.generation = m_generation.load(std::memory_order_relaxed);
    r.hKey = hKey;
    r.pathLength = static_cast<uint16_t>(path.size());
    r.nameLength = static_cast<uint16_t>(name.size());
    std::memcpy(r.path, path.data(), path.size() * sizeof(WCHAR));
    std::memcpy(r.name, name.data(), name.size() * sizeof(WCHAR));
    r.error = error;
    r.dword = dword;
  }
  if (error == kRegOk) value = dword;
  return error;
}

DWORD Registry::GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change == nullptr && !found.inText) return kRegNotFound;
  if (found.type != Type::String && found.type != Type::ExpandString) return kRegTypeMismatch;
  if (found.change != nullptr) {
    value = found.change->value.text;
    return kRegOk;
  }
  Value v;
  m_doc->Decode(Document::Record{found.line}, v);
  value = std::move(v.text);
  return kRegOk;
}

DWORD Registry::GetValue(DWORD hKey, WStringView path, WStringView name, Value& value) const {
  if (!IsRoot(hKey)) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change != nullptr) {
    value = found.change->value;
    return kRegOk;
  }
  if (!found.inText) return kRegNotFound;
  m_doc->Decode(Document::Record{found.line}, value);
  return kRegOk;
}

bool Registry::HasValue(DWORD hKey, WStringView path, WStringView name) const {
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  return found.change != nullptr || found.inText;
}

bool Registry::HasKey(DWORD hKey, WStringView path) const {
  FoldedUtf8 key(hKey, Trim(path));
  if (!IsRoot(hKey) || !key.Storable()) return false;
  std::lock_guard lock(m_mutex);
  return HasKeyLocked(hKey, key.Text());
}

std::vector<Registry::Value> Registry::Values(DWORD hKey, WStringView path) const {
  std::vector<Value> out;
  FoldedUtf8 key(hKey, Trim(path));
  if (!key.Storable()) return out;
  std::lock_guard lock(m_mutex);
  const Document& doc = *m_doc;
  uint32_t index = 0;
  std::string scratch;
  std::string_view ownKey;
  bool inText = !Covered(hKey, key.Text()) && doc.OwnKey(key.WithRoot(), scratch, ownKey) && doc.FindKey(ownKey, index);
  if (inText) {
    doc.ForEachLine(index, [&](Document::Record r) {
      std::string foldedName = doc.FoldedName(r);
      // A later line of the same value takes the place of this one.
      Document::Record last;
      if (!doc.FindValue(index, foldedName, last) || last.line != r.line) return;
      Value value;
      bool present = doc.Decode(r, value);
      auto change = m_changes.find(ChangeView{hKey, key.Text(), doc.Utf8Of(foldedName)});
      if (change != m_changes.end()) {
        if (change->second.deleted) return;
        // A changed value keeps its line, and so the name as the line has it.
        WString name = present ? std::move(value.name) : change->second.value.name;
        value = change->second.value;
        value.name = std::move(name);
      } else if (!present) {
        return;
      }
      out.push_back(std::move(value));
    });
  }
  std::vector<std::pair<uint64_t, const Change*>> added;
  for (auto it = m_changes.lower_bound(ChangeView{hKey, key.Text(), {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey && std::get<1>(it->first) == key.Text(); ++it) {
    const Change& change = it->second;
    Document::Record line;
    std::string_view ownName;
    if (change.deleted ||
        (inText && doc.Own(std::get<2>(it->first), scratch, ownName) && doc.FindValue(index, ownName, line)))
      continue;
    added.emplace_back(change.order, &change);
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, change] : added) out.push_back(change->value);
  return out;
}

void Registry::Replace(const Registry& fresh) {
  if (this == &fresh) return;
  std::shared_ptr<const Document> doc;
  {
    std::lock_guard lock(fresh.m_mutex);
    doc = fresh.m_doc;
    if (!fresh.m_changes.empty() || !fresh.m_keyDeletions.empty()) {
      // Its own changes become part of the text taken.
      auto flat = std::make_shared<Document>();
      flat->encoding = fresh.m_doc->encoding;
      flat->text = fresh.RenderText(*fresh.m_doc);
      Registry built;
      std::string error;
      if (Build(std::move(flat), "replacement", built, error)) doc = built.m_doc;
    }
  }
  std::lock_guard lock(m_mutex);
  // Plain UTF-8 takes this profile's mark or UTF-16; the header of a
  // REGEDIT4 text fixes its encoding, as this profile's fixes its own.
  TextEncoding mine = m_doc->encoding;
  if (doc->encoding == TextEncoding::Utf8 && (mine == TextEncoding::Utf8WithMark || mine == TextEncoding::Utf16Le)) {
    auto copy = std::make_shared<Document>(*doc);
    copy->encoding = mine;
    doc = std::move(copy);
  }
  m_doc = std::move(doc);
  m_changes.clear();
  m_keyDeletions.clear();
  m_base = NextGeneration();
  m_generation.store(NextGeneration(), std::memory_order_release);
  m_replaced = ++m_clock;
}

DWORD Registry::Set(DWORD hKey, WStringView path, WStringView name, Value value, bool keepExpandable) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  FoldedUtf8 key(hKey, trimmed), folded(hKey, name);
  if (!key.Storable() || !folded.Storable()) return kRegBadText;
  std::lock_guard lock(m_mutex);
  if (keepExpandable) {
    Found found = Find(hKey, path, name);
    if ((found.change != nullptr || found.inText) && found.type == Type::ExpandString) value.type = Type::ExpandString;
  }
  value.name = WString(name);
  if (!Holds(*m_doc, trimmed, value)) return kRegBadText;
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  auto it = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  bool added = it == m_changes.end();
  if (added)
    it = m_changes.emplace(ChangeId{hKey, std::string(key.Text()), std::string(folded.Text())}, Change{}).first;
  Change& change = it->second;
  if (added) {
    change.path = WString(trimmed);
    change.order = m_clock;
  } else {
    value.name = change.value.name;
  }
  change.value = std::move(value);
  change.deleted = false;
  change.mark = m_clock;
  return kRegOk;
}

DWORD Registry::SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value) {
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(value >> (8 * i));
  return Set(hKey, path, name, MakeValue({}, Type::Dword, std::move(data)), false);
}

DWORD Registry::SetString(DWORD hKey, WStringView path, WStringView name, WStringView value) {
  if (!Storable(value)) return IsRoot(hKey) ? kRegBadText : kRegBadRoot;
  return Set(hKey, path, name, MakeValue({}, Type::String, TextData(value)), true);
}

DWORD Registry::SetValue(DWORD hKey, WStringView path, WStringView name, Type type, std::string_view data) {
  return Set(hKey, path, name, MakeValue({}, type, std::string(data)), false);
}

DWORD Registry::DeleteValue(DWORD hKey, WStringView path, WStringView name) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  FoldedUtf8 key(hKey, trimmed), folded(hKey, name);
  if (!key.Storable() || !folded.Storable()) return kRegNotFound;
  std::lock_guard lock(m_mutex);
  Found found = Find(hKey, path, name);
  if (found.change == nullptr && !found.inText) return kRegNotFound;
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  auto it = m_changes.find(ChangeView{hKey, key.Text(), folded.Text()});
  if (it == m_changes.end()) {
    it = m_changes.emplace(ChangeId{hKey, std::string(key.Text()), std::string(folded.Text())}, Change{}).first;
    it->second.path = WString(trimmed);
    it->second.value.name = WString(name);
    it->second.order = m_clock;
  }
  Change& change = it->second;
  // The deletion applies to the file as it is when saved, so it is kept
  // even for a value that only a change made.
  change.value = MakeValue(std::move(change.value.name), Type::None, {});
  change.deleted = true;
  change.mark = m_clock;
  return kRegOk;
}

DWORD Registry::DeleteKey(DWORD hKey, WStringView path) {
  if (!IsRoot(hKey)) return kRegBadRoot;
  WStringView trimmed = Trim(path);
  if (trimmed.empty()) return kRegAccessDenied;
  FoldedUtf8 key(hKey, trimmed);
  if (!key.Storable()) return kRegNotFound;
  std::string_view top = key.Text();
  std::lock_guard lock(m_mutex);
  if (!HasKeyLocked(hKey, top)) return kRegNotFound;
  m_generation.store(NextGeneration(), std::memory_order_release);
  ++m_clock;
  // Changes at and below the key go with it; the paths that start with it
  // are one run of the ordered maps.
  for (auto it = m_changes.lower_bound(ChangeView{hKey, top, {}});
       it != m_changes.end() && std::get<0>(it->first) == hKey &&
       std::string_view(std::get<1>(it->first)).substr(0, top.size()) == top;) {
    if (AtOrBelow(std::get<1>(it->first), top)) it = m_changes.erase(it);
    else ++it;
  }
  for (auto it = m_keyDeletions.lower_bound(KeyId{hKey, std::string(top)});
       it != m_keyDeletions.end() && it->first.first == hKey && it->first.second.compare(0, top.size(), top) == 0;) {
    if (AtOrBelow(it->first.second, top)) it = m_keyDeletions.erase(it);
    else ++it;
  }
  if (!Covered(hKey, top)) m_keyDeletions[KeyId{hKey, std::string(top)}] = KeyDeletion{m_clock, m_clock};
  return kRegOk;
}

bool Registry::Dirty() const { return UnsavedCount() != 0; }

size_t Registry::UnsavedCount() const {
  std::lock_guard lock(m_mutex);
  return static_cast<size_t>(
             std::count_if(m_changes.begin(), m_changes.end(), [](const auto& c) { return c.second.mark != 0; })) +
         static_cast<size_t>(std::count_if(m_keyDeletions.begin(), m_keyDeletions.end(),
                                           [](const auto& d) { return d.second.mark != 0; })) +
         (m_replaced != 0 ? 1 : 0);
}

void Registry::ClearDirty() {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes) change.mark = 0;
  for (auto& [id, deletion] : m_keyDeletions) deletion.mark = 0;
  m_replaced = 0;
  m_base = NextGeneration();
}

uint64_t Registry::Base() const {
  std::lock_guard lock(m_mutex);
  return m_base;
}

void Registry::MarkSaved(uint64_t mark) {
  std::lock_guard lock(m_mutex);
  for (auto& [id, change] : m_changes)
    if (change.mark <= mark) change.mark = 0;
  for (auto& [id, deletion] : m_keyDeletions)
    if (deletion.mark <= mark) deletion.mark = 0;
  if (m_replaced <= mark) m_replaced = 0;
}

bool Registry::Rebase(const Registry* onDisk, uint64_t& mark, std::string& text, std::string& error) {
  std::shared_ptr<const Document> doc;
  if (onDisk != nullptr) {
    std::lock_guard lock(onDisk->m_mutex);
    doc = onDisk->m_doc;
  }
  std::lock_guard lock(m_mutex);
  // A replaced text not saved yet is written whole, in place of the file's.
  if (doc != nullptr && m_replaced == 0) {
    for (const auto& [id, change] : m_changes) {
      if (change.mark == 0 || change.deleted || Holds(*doc, change.path, change.value)) continue;
      error = "the profile on disk is REGEDIT4 text now, and Windows-1252 cannot hold the value \"" +
              ceplat::ToUtf8(change.value.name) + "\" of " + ceplat::ToUtf8(RootName(std::get<0>(id))) + "\\" +
              ceplat::ToUtf8(change.path) + "; nothing was saved";
      return false;
    }
    m_doc = std::move(doc);
    m_base = NextGeneration();
    m_generation.store(NextGeneration(), std::memory_order_release);
    // Saved changes are the file's now, or a later save's by another process.
    for (auto it = m_changes.begin(); it != m_changes.end();) {
      if (it->second.mark == 0) it = m_changes.erase(it);
      else ++it;
    }
    for (auto it = m_keyDeletions.begin(); it != m_keyDeletions.end();) {
      if (it->second.mark == 0) it = m_keyDeletions.erase(it);
      else ++it;
    }
  }
  mark = m_clock;
  RenderText(*m_doc, true, text);
  return true;
}

std::string Registry::ToRegText() const {
  std::lock_guard lock(m_mutex);
  return Render();
}

std::string Registry::ToUtf8Text() const {
  std::lock_guard lock(m_mutex);
  return RenderUtf8();
}

std::vector<Registry::KeyValues> Registry::KeysOf(const Document& doc) {
  std::vector<KeyValues> out;
  for (uint32_t k = 0; k < doc.keys.size(); ++k) {
    const Document::Key& key = doc.keys[k];
    if (!key.live) continue;
    KeyValues entry{key.root, doc.WideOf(std::string_view(doc.text).substr(key.pathAt, key.pathLength)), {}};
    doc.ForEachLine(k, [&](Document::Record r) {
      // A later line of the same value takes the place of this one.
      if (!doc.IsLastLine(k, r)) return;
      Value value;
      if (doc.Decode(r, value)) entry.values.push_back(std::move(value));
    });
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Registry::KeyValues> Registry::Keys() const {
  // The changes made since loading become part of the text first, read by
  // the same reader, so that the keys come in the order a save would write
  // them.
  std::shared_ptr<const Document> doc;
  {
    std::lock_guard lock(m_mutex);
    doc = m_doc;
    if (!m_changes.empty() || !m_keyDeletions.empty()) {
      auto flat = std::make_shared<Document>();
      flat->encoding = m_doc->encoding;
      flat->text = RenderText(*m_doc);
      Registry built;
      std::string error;
      if (!Build(std::move(flat), "registry", built, error)) return {};
      doc = built.m_doc;
    }
  }
  return KeysOf(*doc);
}

}  // namespace handset
