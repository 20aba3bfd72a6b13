// The registry's writer: a document with a registry's changes applied, as
// text or as the bytes of its file; a changed line keeps its form where the
// value allows, new values and keys in the form the format writes them in.
#include "registry_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "registry_document.h"
#include "registry_lex.h"
#include "registry_text.h"

namespace handset {

bool FileBytes(TextEncoding encoding, const Registry::Value& value, std::string& out) {
  if (encoding != TextEncoding::Windows1252 || !IsTextType(value.type)) {
    out = value.data;
    return true;
  }
  if (value.data.size() % 2 != 0) return false;
  out.clear();
  out.reserve(value.data.size() / 2);
  for (size_t i = 0; i < value.data.size() / 2; ++i) {
    unsigned char byte;
    if (!UnitToWindows1252(UnitAt(value.data, i), byte)) return false;
    out.push_back(static_cast<char>(byte));
  }
  return true;
}

namespace {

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

std::string NameText(WStringView name) { return name.empty() ? std::string("@") : Quote(name); }

// A String that a quoted line can hold: one terminating zero, at the end,
// and a text with no control character and no broken surrogate pair.
bool Quotable(const Registry::Value& value) {
  if (value.type != Type::String || value.data.size() < 2 || value.data.size() % 2 != 0) return false;
  size_t units = value.data.size() / 2;
  if (UnitAt(value.data, units - 1) != 0 || value.text.size() != units - 1) return false;
  for (size_t i = 0; i < value.text.size(); ++i) {
    char16_t ch = value.text[i];
    if (ch < 0x20 || (ch >= 0xDC00 && ch <= 0xDFFF)) return false;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      if (i + 1 >= value.text.size() || value.text[i + 1] < 0xDC00 || value.text[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// The data of a line, as it follows '=': the form of the line it replaces
// where the value allows (its prefix as written, its digits' case, whether
// its bytes went on over lines), else the form the format writes such a
// value in. `column` is where the data starts on its line and `eol` the
// line end of the lines a long byte list is wrapped with.
std::string DataText(TextEncoding encoding, const Registry::Value& value, const LineForm* line, size_t column,
                     const std::string& eol) {
  static const char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = line != nullptr && line->upper ? kUpper : kLower;
  Form form = Form::HexTyped;
  std::string prefix;
  if (line != nullptr) {
    bool keep = false;
    switch (line->form) {
      case Form::Quoted: keep = Quotable(value); break;
      case Form::Dword: keep = value.type == Type::Dword && value.data.size() == 4; break;
      case Form::Hex: keep = value.type == Type::Binary; break;
      case Form::HexTyped: keep = value.type == line->type; break;
      case Form::Deleted: break;
    }
    if (keep) {
      form = line->form;
      prefix = line->prefix;
    }
  }
  if (prefix.empty() && form != Form::Quoted) {
    if (Quotable(value)) {
      form = Form::Quoted;
    } else if (value.type == Type::Dword && value.data.size() == 4) {
      form = Form::Dword, prefix = "dword:";
    } else if (value.type == Type::Binary) {
      form = Form::Hex, prefix = "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof(buf), "hex(%x):", static_cast<unsigned>(value.type));
      form = Form::HexTyped, prefix = buf;
    }
  }
  if (form == Form::Quoted) return Quote(value.text);
  if (form == Form::Dword) {
    std::string out = prefix;
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(value.dword >> shift) & 0xF]);
    return out;
  }
  std::string bytes;
  FileBytes(encoding, value, bytes);  // checked when the value was set
  // As export tools write long lists: lines of at most 80 characters, each
  // but the last ending in a backslash, the next indented by two spaces.
  bool wrap = line == nullptr || line->wrapped;
  std::string out = prefix;
  size_t col = column + prefix.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (wrap && i != 0 && col + 3 > 79) {
      out += "\\" + eol + "  ";
      col = 2;
    }
    auto byte = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
    col += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++col;
    }
  }
  return out;
}

}  // namespace

std::string Registry::Render() const {
  std::string out;
  RenderText(*m_doc, true, out);
  return out;
}

std::string Registry::RenderUtf8() const {
  std::string text = RenderText(*m_doc);
  return m_doc->EightBit() ? Windows1252ToUtf8(text) : text;
}

std::string Registry::RenderText(const Document& doc) const {
  std::string out;
  RenderText(doc, false, out);
  return out;
}

void Registry::RenderText(const Document& doc, bool asFile, std::string& out) const {
  struct Edit {
    size_t at, end;
    uint64_t order;
    std::string text;
  };
  std::vector<Edit> edits;
  // The blocks of every key a key deletion covers.
  if (!m_keyDeletions.empty()) {
    std::vector<char> dead(doc.keys.size(), 0);
    for (const auto& [name, index] : doc.keyIndex) {
      DWORD root;
      std::memcpy(&root, name.data(), sizeof(root));
      dead[index] = Covered(root, doc.Utf8Of(std::string_view(name).substr(sizeof(root))));
    }
    for (const Document::Block& b : doc.blocks)
      if (dead[b.key]) edits.push_back({b.start, b.end, 0, {}});
  }
  // Values deleted from keys of the text: every line of them, found in one
  // pass over the records.
  std::map<uint32_t, std::vector<std::string>> deletions;
  // Values of keys the text does not have, by key, in the order first set.
  struct NewKey {
    uint64_t order;
    DWORD root;
    WString path;
    std::vector<const Change*> values;
  };
  std::map<std::pair<DWORD, std::string>, NewKey> newKeys;
  for (const auto& [id, change] : m_changes) {
    const auto& [root, foldedPath, foldedName] = id;
    uint32_t key;
    std::string keyScratch, nameScratch;
    std::string_view ownKey, ownName;
    bool inText = !Covered(root, foldedPath) && doc.OwnKey(Document::KeyName(root, foldedPath), keyScratch, ownKey) &&
                  doc.FindKey(ownKey, key) && doc.Own(foldedName, nameScratch, ownName);
    if (change.deleted) {
      if (inText) deletions[key].emplace_back(ownName);
      continue;
    }
    if (inText) {
      Document::Record r;
      if (doc.FindValue(key, ownName, r)) {
        Document::Span span = doc.Locate(r);
        LineForm form = doc.FormAt(r, &span);
        edits.push_back(
            {span.eq + 1, span.dataEnd, change.order,
             doc.Written(DataText(doc.encoding, change.value, &form, span.eq + 1 - r.line, std::string(span.wrap)))});
        continue;
      }
      const Document::Key& k = doc.keys[key];
      std::string name = NameText(change.value.name);
      std::string line = doc.Written(
          name + "=" +
          DataText(doc.encoding, change.value, nullptr, name.size() + 1, *k.insertEol ? k.insertEol : doc.eol));
      std::string text = *k.insertEol ? line + k.insertEol : doc.AfterLastLine() + line;
      edits.push_back({k.insertAt, k.insertAt, change.order, std::move(text)});
      continue;
    }
    auto [it, added] = newKeys.try_emplace({root, foldedPath});
    if (added) it->second = NewKey{change.order, root, change.path, {}};
    NewKey& nk = it->second;
    if (change.order < nk.order) {
      nk.order = change.order;
      nk.path = change.path;
    }
    nk.values.push_back(&change);
  }
  for (const auto& deletion : deletions) {
    const std::vector<std::string>& names = deletion.second;
    doc.ForEachLine(deletion.first, [&](Document::Record r) {
      for (const std::string& name : names) {
        if (!doc.NameIs(r, name)) continue;
        edits.push_back({r.line, doc.Locate(r).lineEnd, 0, {}});
        break;
      }
    });
  }
  // An insertion before a removal that starts where it is.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.at != b.at ? a.at < b.at : a.end != b.end ? a.end < b.end : a.order < b.order;
  });

  // The keys the text does not have, written after it.
  std::vector<const NewKey*> keys;
  for (const auto& [id, nk] : newKeys) keys.push_back(&nk);
  std::sort(keys.begin(), keys.end(), [](const NewKey* a, const NewKey* b) { return a->order < b->order; });
  const std::string& eol = doc.eol;
  std::string tail;
  for (const NewKey* nk : keys) {
    std::vector<const Change*> values = nk->values;
    std::sort(values.begin(), values.end(), [](const Change* a, const Change* b) { return a->order < b->order; });
    tail += eol + "[" + ceplat::ToUtf8(RootName(nk->root));
    if (!nk->path.empty()) tail += doc.Written("\\" + ceplat::ToUtf8(nk->path));
    tail += "]" + eol;
    for (const Change* c : values) {
      std::string name = NameText(c->value.name);
      tail += doc.Written(name + "=" + DataText(doc.encoding, c->value, nullptr, name.size() + 1, eol)) + eol;
    }
  }

  // The pieces, in order, straight into the file's bytes when asked (a
  // UTF-16 file's made from the text a piece at a time, with no copy of the
  // whole text between).
  std::vector<std::string_view> pieces;
  size_t cursor = 0;
  for (const Edit& e : edits) {
    pieces.emplace_back(doc.text.data() + cursor, e.at - cursor);
    pieces.emplace_back(e.text);
    cursor = e.end;
  }
  pieces.emplace_back(doc.text.data() + cursor, doc.text.size() - cursor);
  char last = 0;
  for (std::string_view piece : pieces)
    if (!piece.empty()) last = piece.back();
  std::string join;
  if (!keys.empty() && last != 0 && last != '\n') join = last == '\r' ? "\n" : eol;
  pieces.emplace_back(join);
  pieces.emplace_back(tail);
  bool utf16 = asFile && doc.encoding == TextEncoding::Utf16Le;
  out.assign(asFile ? EncodingMark(doc.encoding) : std::string_view());
  size_t size = 0;
  for (std::string_view piece : pieces) size += utf16 ? Utf16Size(piece) : piece.size();
  out.reserve(out.size() + size);
  for (std::string_view piece : pieces) {
    if (utf16) AppendUtf16(piece, out);
    else out.append(piece);
  }
}

}  // namespace handset
