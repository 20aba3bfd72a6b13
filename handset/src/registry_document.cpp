// The registry's document and its index; see registry_document.h.
#include "registry_document.h"

namespace handset {

Registry::Document::Document(const Document& other)
    : encoding(other.encoding),
      text(other.text),
      eol(other.eol),
      keys(other.keys),
      keyIndex(other.keyIndex),
      blocks(other.blocks) {
  MakeTables();
}

void Registry::Document::MakeTables() {
  tables = std::make_unique<std::atomic<const uint64_t*>[]>(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) tables[k].store(nullptr, std::memory_order_relaxed);
}

bool Registry::Document::OwnKey(std::string_view keyName, std::string& scratch, std::string_view& own) const {
  std::string path;
  if (!Own(keyName.substr(sizeof(DWORD)), path, own)) return false;
  if (own.data() != path.data()) {
    own = keyName;
    return true;
  }
  scratch.assign(keyName.substr(0, sizeof(DWORD)));
  scratch += path;
  own = scratch;
  return true;
}

WString Registry::Document::WideOf(std::string_view own) const {
  if (!EightBit()) return ceplat::FromUtf8(own);
  WString out(own.size(), u'\0');
  for (size_t i = 0; i < own.size(); ++i) Windows1252ToUnit(static_cast<unsigned char>(own[i]), out[i]);
  return out;
}

std::string Registry::Document::Written(std::string utf8) const {
  if (!EightBit()) return utf8;
  std::string own;
  Utf8ToWindows1252(utf8, own);
  return own;
}

Registry::Document::Span Registry::Document::Locate(Record r) const {
  Span span;
  span.eq = EqualsOf(r);
  span.wrapped = false;
  size_t at = r.line;
  for (bool first = true;; first = false) {
    PhysicalLine line = LineAt(text, first ? span.eq : at);
    if (first) span.wrap = *line.eol ? std::string_view(line.eol) : std::string_view(eol);
    if (line.ended && Continues(text, first ? span.eq : at, line.end)) {
      span.wrapped = true;
      at = line.next;
      continue;
    }
    span.dataEnd = line.end;
    span.lineEnd = line.next;
    return span;
  }
}

LineForm Registry::Document::FormAt(Record r, const Span* span) const {
  size_t at = EqualsOf(r) + 1;
  LineForm form{Form::Quoted, Type::String, {}, false, false};
  size_t prefix = 0;
  FormOf(std::string_view(text).substr(at, 16), form.form, form.type, prefix);
  form.prefix = std::string_view(text).substr(at, prefix);
  if (span != nullptr) {
    form.wrapped = span->wrapped;
    for (size_t pos = at + prefix; pos < span->dataEnd && !form.upper; ++pos)
      form.upper = text[pos] >= 'A' && text[pos] <= 'F';
  }
  return form;
}

std::string Registry::Document::HexBytes(size_t at) const {
  std::string out;
  for (;;) {
    PhysicalLine line = LineAt(text, at);
    bool more = line.ended && Continues(text, at, line.end);
    int high = -1;
    for (size_t pos = at; pos < line.end; ++pos) {
      int digit = HexDigit(text[pos]);
      if (digit < 0) continue;
      if (high < 0) {
        high = digit;
      } else {
        out.push_back(static_cast<char>(high * 16 + digit));
        high = -1;
      }
    }
    if (!more) return out;
    at = line.next;
  }
}

void Registry::Document::FoldedNameInto(Record r, std::string& name) const {
  std::string_view line(text.data() + r.line, EqualsOf(r) - r.line);
  while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
  name.clear();
  const char* problem = nullptr;
  size_t pos = 1;
  if (!line.empty() && line.front() == '"') Unquote(line, pos, &name, true, problem);
}

std::string Registry::Document::FoldedName(Record r) const {
  std::string name;
  FoldedNameInto(r, name);
  return name;
}

const uint64_t* Registry::Document::TableOf(uint32_t key) const {
  const uint64_t* table = tables[key].load(std::memory_order_acquire);
  if (table != nullptr) return table;
  std::lock_guard lock(tableMutex);
  table = tables[key].load(std::memory_order_relaxed);
  if (table != nullptr) return table;
  const Key& k = keys[key];
  uint32_t count = k.values + k.values / 3 + 1;
  auto made = std::make_unique<uint64_t[]>(count + 1);
  made[0] = count;
  uint64_t* slots = made.get() + 1;
  std::string name;
  ForEachLine(key, [&](Record r) {
    FoldedNameInto(r, name);
    auto h = static_cast<uint32_t>(NameHash(key, name));
    for (uint32_t i = Home(h, count);; i = i + 1 == count ? 0 : i + 1) {
      if (slots[i] != 0 && (slots[i] >> 32 != h || !SameName(RecordOf(slots[i]), r))) continue;
      slots[i] = Slot(h, r);
      break;
    }
  });
  table = made.get();
  tableStore.push_back(std::move(made));
  tables[key].store(table, std::memory_order_release);
  return table;
}

bool Registry::Document::IsLastLine(uint32_t key, Record r) const {
  Record last;
  return FindValue(key, FoldedName(r), last) && last.line == r.line;
}

bool Registry::Document::SameName(Record a, Record b) const {
  size_t p = a.line, q = b.line;
  while (IsBlank(text[p])) ++p;
  while (IsBlank(text[q])) ++q;
  if (text[p] != '"' || text[q] != '"') return text[p] == text[q];
  for (++p, ++q;; ++p, ++q) {
    if (text[p] == '\\') ++p;
    else if (text[p] == '"') return text[q] == '"';
    if (text[q] == '\\') ++q;
    else if (text[q] == '"') return false;
    if (FoldByte(text[p]) != FoldByte(text[q])) return false;
  }
}

bool Registry::Document::Decode(Record r, Value& value) const {
  size_t at = EqualsOf(r) + 1;
  std::string_view head(text.data() + r.line, at - 1 - r.line);
  while (!head.empty() && IsBlank(head.front())) head.remove_prefix(1);
  std::string scratch;
  const char* problem = nullptr;
  size_t pos = 1;
  if (!head.empty() && head.front() == '"') Unquote(head, pos, &scratch, false, problem);
  WString name = WideOf(scratch);
  LineForm form = FormAt(r);
  switch (form.form) {
    case Form::Deleted: return false;
    case Form::Quoted: {
      PhysicalLine line = LineAt(text, at);
      pos = 1;
      Unquote(std::string_view(text).substr(at, line.end - at), pos, &scratch, false, problem);
      value = MakeValue(std::move(name), Type::String, TextData(WideOf(scratch)));
      return true;
    }
    case Form::Dword: {
      DWORD dw = 0;
      for (size_t p = at + form.prefix.size(); HexDigit(text[p]) >= 0; ++p)
        dw = dw * 16 + static_cast<DWORD>(HexDigit(text[p]));
      std::string data(4, '\0');
      for (int i = 0; i < 4; ++i) data[i] = static_cast<char>(dw >> (8 * i));
      value = MakeValue(std::move(name), Type::Dword, std::move(data));
      return true;
    }
    case Form::Hex:
    case Form::HexTyped: break;
  }
  std::string bytes = HexBytes(at + form.prefix.size());
  if (EightBit() && IsTextType(form.type)) {
    WString units = WideOf(bytes);  // each byte checked when read
    bytes.clear();
    ceplat::AppendUtf16Le(units, bytes);
  }
  value = MakeValue(std::move(name), form.type, std::move(bytes));
  return true;
}

bool Registry::Document::Peek(Record r, Type& type, bool& number, DWORD& dword) const {
  size_t at = EqualsOf(r) + 1;
  LineForm form = FormAt(r);
  type = form.type;
  number = false;
  if (form.form == Form::Deleted) return false;
  if (form.form == Form::Dword) {
    DWORD dw = 0;
    for (size_t p = at + form.prefix.size(); HexDigit(text[p]) >= 0; ++p)
      dw = dw * 16 + static_cast<DWORD>(HexDigit(text[p]));
    number = true;
    dword = dw;
  } else if (form.form == Form::HexTyped && form.type == Type::Dword) {
    std::string bytes = HexBytes(at + form.prefix.size());
    if (bytes.size() == 4) {
      number = true;
      dword = MakeValue({}, Type::Dword, std::move(bytes)).dword;
    }
  }
  return true;
}

std::shared_ptr<const Registry::Document> EmptyDocument() {
  static const std::shared_ptr<const Registry::Document> empty = [] {
    auto doc = std::make_shared<Registry::Document>();
    doc->text = std::string(kHeader) + "\r\n";
    doc->MakeTables();
    return doc;
  }();
  return empty;
}

}  // namespace handset
