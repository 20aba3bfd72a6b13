// The simulated registry and its export text reader and writer.
#include "registry.h"

#include <utf8.h>

#include <cstdio>
#include <iterator>
#include <vector>

#include "ceplatform_ext.h"
#include "profile_text.h"

namespace handset {

namespace {

const struct {
  DWORD hKey;
  const char16_t* name;
  const char16_t* shortName;
} kRoots[] = {
    {0x80000000, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {0x80000001, u"HKEY_CURRENT_USER", u"HKCU"},
    {0x80000002, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {0x80000003, u"HKEY_USERS", u"HKU"},
};

std::string Hex8(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

// Quotes a name or text the way the export format does: \ and " escaped.
std::string Quote(WStringView text) {
  std::string out = "\"";
  for (char ch : ceplat::ToUtf8(text)) {
    if (ch == '\\' || ch == '"') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Registry::Registry(const Registry& other) {
  std::lock_guard lock(other.m_mutex);
  m_keys = other.m_keys;
  m_dirty = other.m_dirty;
}

Registry& Registry::operator=(const Registry& other) {
  if (this == &other) return *this;
  std::map<KeyId, Key> keys;
  bool dirty;
  {
    std::lock_guard lock(other.m_mutex);
    keys = other.m_keys;
    dirty = other.m_dirty;
  }
  std::lock_guard lock(m_mutex);
  m_keys = std::move(keys);
  m_dirty = dirty;
  return *this;
}

WString Registry::Fold(WStringView text) {
  WString out(text);
  for (WCHAR& ch : out)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<WCHAR>(ch - u'A' + u'a');
  return out;
}

WString Registry::Trim(WStringView path) {
  while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  return WString(path);
}

// The export format is line-based: control characters cannot be written,
// and the file is Unicode text, so every surrogate must be one of a pair.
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

WString Registry::RootName(DWORD hKey) {
  for (const auto& root : kRoots)
    if (root.hKey == hKey) return root.name;
  return {};
}

DWORD Registry::RootFromName(WStringView name, bool allowShort) {
  WString folded = Fold(name);
  for (const auto& root : kRoots)
    if (folded == Fold(root.name) || (allowShort && folded == Fold(root.shortName))) return root.hKey;
  return 0;
}

const Registry::Value* Registry::Find(DWORD hKey, WStringView path, WStringView name) const {
  auto key = m_keys.find({hKey, Fold(Trim(path))});
  if (key == m_keys.end()) return nullptr;
  auto value = key->second.values.find(Fold(name));
  return value == key->second.values.end() ? nullptr : &value->second;
}

DWORD Registry::GetDword(DWORD hKey, WStringView path, WStringView name, DWORD& value) const {
  if (RootName(hKey).empty()) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  const Value* v = Find(hKey, path, name);
  if (v == nullptr) return kRegNotFound;
  if (v->type != Type::Dword) return kRegTypeMismatch;
  value = v->dword;
  return kRegOk;
}

DWORD Registry::GetString(DWORD hKey, WStringView path, WStringView name, WString& value) const {
  if (RootName(hKey).empty()) return kRegBadRoot;
  std::lock_guard lock(m_mutex);
  const Value* v = Find(hKey, path, name);
  if (v == nullptr) return kRegNotFound;
  if (v->type != Type::String) return kRegTypeMismatch;
  value = v->text;
  return kRegOk;
}

bool Registry::HasValue(DWORD hKey, WStringView path, WStringView name) const {
  std::lock_guard lock(m_mutex);
  return Find(hKey, path, name) != nullptr;
}

DWORD Registry::Set(DWORD hKey, WStringView path, WStringView name, Value value) {
  if (RootName(hKey).empty()) return kRegBadRoot;
  WString trimmed = Trim(path);
  if (!Storable(trimmed) || !Storable(name) || !Storable(value.text)) return kRegBadText;
  std::lock_guard lock(m_mutex);
  Key& key = m_keys[{hKey, Fold(trimmed)}];
  if (key.path.empty()) key.path = trimmed;
  auto it = key.values.find(Fold(name));
  value.name = it == key.values.end() ? WString(name) : it->second.name;
  key.values[Fold(name)] = std::move(value);
  m_dirty = true;
  return kRegOk;
}

DWORD Registry::SetDword(DWORD hKey, WStringView path, WStringView name, DWORD value) {
  Value v;
  v.type = Type::Dword;
  v.dword = value;
  return Set(hKey, path, name, std::move(v));
}

DWORD Registry::SetString(DWORD hKey, WStringView path, WStringView name, WStringView value) {
  Value v;
  v.type = Type::String;
  v.text = WString(value);
  return Set(hKey, path, name, std::move(v));
}

bool Registry::Dirty() const {
  std::lock_guard lock(m_mutex);
  return m_dirty;
}

void Registry::ClearDirty() {
  std::lock_guard lock(m_mutex);
  m_dirty = false;
}

std::string Registry::ToRegText() const {
  std::lock_guard lock(m_mutex);
  std::string out = "Windows Registry Editor Version 5.00\r\n";
  for (const auto& [id, key] : m_keys) {
    out += "\r\n[" + ceplat::ToUtf8(RootName(id.first));
    if (!key.path.empty()) out += "\\" + ceplat::ToUtf8(key.path);
    out += "]\r\n";
    for (const auto& [folded, value] : key.values) {
      out += value.name.empty() ? std::string("@") : Quote(value.name);
      out += "=";
      out += value.type == Type::Dword ? "dword:" + Hex8(value.dword) : Quote(value.text);
      out += "\r\n";
    }
  }
  return out;
}

namespace {

// Reads a quoted text at `pos` (just past the opening quote), undoing the
// format's two escapes. False on an unterminated text or another escape.
bool ReadQuoted(WStringView line, size_t& pos, WString& out, std::string& problem) {
  out.clear();
  while (pos < line.size()) {
    WCHAR ch = line[pos++];
    if (ch == u'"') return true;
    if (ch == u'\\') {
      if (pos >= line.size() || (line[pos] != u'\\' && line[pos] != u'"')) {
        problem = "only \\\\ and \\\" may follow a backslash in a quoted text";
        return false;
      }
      ch = line[pos++];
    }
    out.push_back(ch);
  }
  problem = "a quoted text is not closed";
  return false;
}

}  // namespace

bool Registry::Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error) {
  TextEncoding encoding;
  std::string utf8;
  TextProblem bad;
  if (!DecodeProfileText(std::string(bytes), encoding, utf8, bad)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  WString text;
  text.reserve(utf8.size());
  utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(text));
  Registry parsed;
  bool sawHeader = false;
  bool haveKey = false;
  DWORD hKey = 0;
  WString keyPath;
  size_t lineNo = 0;
  size_t start = 0;
  auto fail = [&](const std::string& problem) {
    error = source + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  while (start <= text.size()) {
    size_t end = text.find(u'\n', start);
    if (end == WString::npos) end = text.size();
    WStringView line(text.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == u' ' || line.back() == u'\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == u';') continue;
    if (!sawHeader) {
      if (line != u"Windows Registry Editor Version 5.00")
        return fail("expected the header \"Windows Registry Editor Version 5.00\"");
      sawHeader = true;
      continue;
    }
    if (line.front() == u'[') {
      if (line.back() != u']') return fail("a key line must end with ']'");
      WStringView inner = line.substr(1, line.size() - 2);
      if (!inner.empty() && inner.front() == u'-') return fail("deleting keys is not supported");
      size_t slash = inner.find(u'\\');
      WStringView root = inner.substr(0, slash);
      hKey = RootFromName(root, false);
      if (hKey == 0) return fail("unknown root key '" + ceplat::ToUtf8(root) + "'");
      keyPath = slash == WStringView::npos ? WString() : Trim(inner.substr(slash + 1));
      if (!Storable(keyPath)) return fail("a key path holds a control character");
      // A key with no values is kept as well.
      std::lock_guard lock(parsed.m_mutex);
      Key& key = parsed.m_keys[{hKey, Fold(keyPath)}];
      if (key.path.empty()) key.path = keyPath;
      haveKey = true;
      continue;
    }
    if (!haveKey) return fail("a value comes before any [key] line");
    WString name;
    size_t pos = 0;
    std::string problem;
    if (line.front() == u'@') {
      pos = 1;
    } else if (line.front() == u'"') {
      pos = 1;
      if (!ReadQuoted(line, pos, name, problem)) return fail(problem);
    } else {
      return fail("expected \"name\"=value or @=value");
    }
    if (pos >= line.size() || line[pos] != u'=') return fail("expected '=' after the value name");
    WStringView data = line.substr(pos + 1);
    DWORD result;
    if (data == u"-") {
      return fail("deleting values is not supported");
    } else if (!data.empty() && data.front() == u'"') {
      WString value;
      size_t p = 1;
      if (!ReadQuoted(data, p, value, problem)) return fail(problem);
      if (p != data.size()) return fail("text after the closing quote");
      result = parsed.SetString(hKey, keyPath, name, value);
    } else if (data.substr(0, 6) == u"dword:") {
      WStringView digits = data.substr(6);
      if (digits.empty() || digits.size() > 8) return fail("a dword needs 1 to 8 hexadecimal digits");
      DWORD value = 0;
      for (WCHAR ch : digits) {
        int v;
        if (ch >= u'0' && ch <= u'9') v = ch - u'0';
        else if (ch >= u'a' && ch <= u'f') v = ch - u'a' + 10;
        else if (ch >= u'A' && ch <= u'F') v = ch - u'A' + 10;
        else return fail("a dword needs 1 to 8 hexadecimal digits");
        value = (value << 4) | static_cast<DWORD>(v);
      }
      result = parsed.SetDword(hKey, keyPath, name, value);
    } else {
      return fail("only dword and string values are supported");
    }
    if (result != kRegOk) return fail("a value name or text holds a control character");
  }
  if (!sawHeader) {
    lineNo = 1;
    return fail("expected the header \"Windows Registry Editor Version 5.00\"");
  }
  parsed.m_dirty = false;
  out = parsed;
  return true;
}

}  // namespace handset
