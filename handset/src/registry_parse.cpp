// The registry's parser: export text checked line by line, its keys and
// the blocks of their lines indexed into a document as they are read.
#include <map>
#include <string>

#include "ceplatform_roots.h"
#include "profile_text.h"
#include "registry.h"
#include "registry_document.h"
#include "registry_lex.h"
#include "registry_text.h"

namespace handset {

bool Registry::Parse(std::string_view bytes, const std::string& source, Registry& out, std::string& error) {
  return ParseOwned(std::string(bytes), source, out, error);
}

bool Registry::ParseOwned(std::string&& bytes, const std::string& source, Registry& out, std::string& error,
                          uint64_t* bytesHash) {
  auto doc = std::make_shared<Document>();
  TextProblem bad;
  if (!DecodeProfileText(std::move(bytes), doc->encoding, doc->text, bad, bytesHash)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  return Build(std::move(doc), source, out, error);
}

bool Registry::ParseUtf8(std::string_view utf8, const std::string& source, Registry& out, std::string& error) {
  auto doc = std::make_shared<Document>();
  TextProblem bad;
  if (!DecodeUtf8ProfileText(std::string(utf8), doc->encoding, doc->text, bad)) {
    error = source + ":" + std::to_string(bad.line) + ": " + bad.what;
    return false;
  }
  return Build(std::move(doc), source, out, error);
}

bool Registry::Build(std::shared_ptr<Document> doc, const std::string& source, Registry& out, std::string& error) {
  const std::string& t = doc->text;
  if (t.size() > 0xFFFFFFF0u) {
    error = source + ": larger than 4 GB";
    return false;
  }
  bool sawHeader = false;
  bool sawEol = false;
  bool haveKey = false;
  bool afterDeletion = false;
  uint32_t current = 0;
  size_t lineNo = 0;
  // The live keys in order, for deleting a key with the keys below it:
  // made at the first [-KEY] line, since most files have none.
  std::map<std::string, uint32_t, std::less<>> sorted;
  bool sorting = false;
  auto fail = [&](const std::string& problem) {
    error = source + ":" + std::to_string(lineNo) + ": " + problem;
    return false;
  };
  auto trimmed = [&](size_t b, size_t e) {
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    return std::string_view(t.data() + b, e - b);
  };
  const bool eightBit = doc->encoding == TextEncoding::Windows1252;
  size_t pos = 0;
  for (;;) {
    PhysicalLine pl = LineAt(t, pos);
    if (pl.ended && !sawEol) {
      doc->eol = pl.eol;
      sawEol = true;
    }
    ++lineNo;
    std::string_view line = trimmed(pos, pl.end);
    size_t start = pos;
    pos = pl.next;
    if (!line.empty() && line.front() != ';') {
      if (!sawHeader) {
        if (line == kEightBitHeader) {
          if (!eightBit) return fail("a REGEDIT4 file is 8-bit Windows-1252 text, without a byte-order mark");
        } else if (line != kHeader) {
          return fail("expected the header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
        }
        sawHeader = true;
      } else if (line.front() == '[') {
        if (line.back() != ']') return fail("a key line must end with ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        bool deleting = !inner.empty() && inner.front() == '-';
        if (deleting) inner.remove_prefix(1);
        size_t slash = inner.find('\\');
        std::string_view rootName = inner.substr(0, slash);
        const ceplat::RegistryRoot* found = ceplat::FindRegistryRoot(rootName, false);
        DWORD root = found == nullptr ? 0 : found->hKey;
        if (root == 0) return fail("unknown root key '" + std::string(rootName) + "'");
        // A view into the text even when empty: a key remembers where its
        // path is written.
        std::string_view path = slash == std::string_view::npos ? inner.substr(inner.size()) : inner.substr(slash + 1);
        while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        if (HasControl(path)) return fail("a key path holds a control character");
        std::string keyName = Document::KeyName(root, FoldUtf8(path));
        if (deleting) {
          if (path.empty()) return fail("a root key cannot be deleted");
          if (!sorting) {
            sorted.insert(doc->keyIndex.begin(), doc->keyIndex.end());
            sorting = true;
          }
          // The key, and every key whose path goes on from it with '\'.
          std::string below = keyName + "\\";
          for (auto it = sorted.lower_bound(keyName); it != sorted.end();) {
            bool same = it->first == keyName;
            if (!same && it->first.compare(0, below.size(), below) != 0) {
              if (it->first > below) break;
              ++it;
              continue;
            }
            doc->keys[it->second].live = false;
            doc->keyIndex.erase(it->first);
            it = sorted.erase(it);
          }
          haveKey = false;
          afterDeletion = true;
        } else {
          auto [it, added] = doc->keyIndex.try_emplace(std::move(keyName), static_cast<uint32_t>(doc->keys.size()));
          if (added) {
            doc->keys.push_back(
                {root, 0, "", static_cast<uint32_t>(path.data() - t.data()), static_cast<uint32_t>(path.size())});
            if (sorting) sorted.emplace(it->first, it->second);
          }
          current = it->second;
          haveKey = true;
          Document::Key& k = doc->keys[current];
          k.insertAt = pl.next;
          k.insertEol = pl.eol;
          auto block = static_cast<uint32_t>(doc->blocks.size());
          doc->blocks.push_back(
              {current, static_cast<uint32_t>(start), static_cast<uint32_t>(pl.next), Document::kNone});
          if (k.lastBlock == Document::kNone) k.firstBlock = block;
          else doc->blocks[k.lastBlock].next = block;
          k.lastBlock = block;
        }
      } else {
        if (!haveKey)
          return fail(afterDeletion ? "a value follows a [-key] line, which deletes a key and holds no values"
                                    : "a value comes before any [key] line");
        size_t p = 0;
        const char* problem = nullptr;
        if (line.front() == '@') {
          p = 1;
        } else if (line.front() == '"') {
          p = 1;
          if (!Unquote(line, p, nullptr, false, problem)) return fail(problem);
        } else {
          return fail("expected \"name\"=value or @=value");
        }
        if (p >= line.size() || line[p] != '=') return fail("expected '=' after the value name");
        std::string_view data = line.substr(p + 1);
        Form form;
        Type type;
        size_t prefix = 0;
        if (!FormOf(data, form, type, prefix) || (form == Form::Deleted && data.size() != 1))
          return fail("expected \"text\", dword:, hex:, hex(N): or - after '='");
        switch (form) {
          case Form::Quoted: {
            size_t q = 1;
            if (!Unquote(data, q, nullptr, false, problem)) return fail(problem);
            if (q != data.size()) return fail("text after the closing quote");
            break;
          }
          case Form::Dword: {
            std::string_view digits = data.substr(prefix);
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(), [](char ch) { return HexDigit(ch) >= 0; }))
              return fail("a dword needs 1 to 8 hexadecimal digits");
            break;
          }
          case Form::Hex:
          case Form::HexTyped: {
            ByteList bytes;
            bytes.eightBitText = eightBit && IsTextType(type);
            std::string_view part = data.substr(prefix);
            for (;;) {
              bool more = !part.empty() && part.back() == '\\';
              if (more) part.remove_suffix(1);
              if (const char* bad = bytes.Feed(part)) return fail(bad);
              if (!more) break;
              if (!pl.ended) return fail("the value goes on past the end of the file");
              pl = LineAt(t, pos);
              ++lineNo;
              part = trimmed(pos, pl.end);
              pos = pl.next;
            }
            if (const char* bad = bytes.Finish()) return fail(bad);
            break;
          }
          case Form::Deleted: break;
        }
        ++doc->keys[current].values;
        doc->keys[current].insertAt = pl.next;
        doc->keys[current].insertEol = pl.eol;
        doc->blocks.back().end = static_cast<uint32_t>(pl.next);
      }
    }
    if (!pl.ended) break;
  }
  if (!sawHeader) {
    lineNo = 1;
    return fail("expected the header \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
  }
  doc->MakeTables();
  std::lock_guard lock(out.m_mutex);
  out.m_doc = std::move(doc);
  out.m_changes.clear();
  out.m_keyDeletions.clear();
  out.m_base = NextGeneration();
  out.m_generation.store(NextGeneration(), std::memory_order_release);
  return true;
}

}  // namespace handset
