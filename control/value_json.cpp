// Registry values of every type as JSON; see value_json.h.
#include "value_json.h"

#include <optional>
#include <vector>

#include "ceplatform_text.h"

namespace handset::control {

using nlohmann::json;

namespace {

std::string BytesHex(const std::string& data) {
  return Hex(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

}  // namespace

uint64_t LittleEndian(const std::string& data) {
  uint64_t n = 0;
  for (size_t i = data.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(data[i]);
  return n;
}

namespace {

std::string LittleEndianBytes(uint64_t n, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i, n >>= 8) out.push_back(static_cast<char>(n & 0xFF));
  return out;
}

// The UTF-16LE units of `data` as texts, each ended by a zero; nullopt when
// the bytes are not such texts (an odd length, no final zero).
std::optional<std::vector<std::u16string>> Texts(const std::string& data) {
  if (data.size() % 2 != 0 || data.size() < 2) return std::nullopt;
  std::vector<std::u16string> out(1);
  for (size_t i = 0; i < data.size(); i += 2) {
    char16_t unit = ceplat::LoadUtf16Le(data.data() + i);
    if (unit != 0) {
      out.back().push_back(unit);
    } else {
      out.emplace_back();
    }
  }
  if (!out.back().empty()) return std::nullopt;
  out.pop_back();
  return out;
}

std::string TextBytes(const std::vector<std::u16string>& texts, bool list) {
  std::string out;
  for (const std::u16string& t : texts) {
    ceplat::AppendUtf16Le(t, out);
    out += std::string(2, '\0');
  }
  if (list) out += std::string(2, '\0');
  return out;
}

json TypeJson(uint32_t type) {
  const char* name = handset_value_type_name(type);
  return name != nullptr ? json(name) : json(type);
}

}  // namespace

json TypedValue(uint32_t type, const std::string& d) {
  json out = {{"type", TypeJson(type)}};
  switch (type) {
    case HANDSET_REG_DWORD:
      if (d.size() == 4) return out["dword"] = LittleEndian(d), out;
      break;
    case HANDSET_REG_DWORD_BIG_ENDIAN:
      if (d.size() == 4) {
        std::string reversed(d.rbegin(), d.rend());
        return out["dwordBigEndian"] = LittleEndian(reversed), out;
      }
      break;
    case HANDSET_REG_QWORD:
      if (d.size() == 8) return out["qword"] = LittleEndian(d), out;
      break;
    case HANDSET_REG_SZ:
    case HANDSET_REG_EXPAND_SZ:
      if (auto texts = Texts(d); texts && texts->size() == 1)
        return out[type == HANDSET_REG_SZ ? "string" : "expandString"] = ceplat::ToUtf8(texts->front()), out;
      break;
    case HANDSET_REG_MULTI_SZ:
      // A list ends with an empty text; one that has none is written with
      // its bytes.
      if (d.size() >= 2 && d.compare(d.size() - 2, 2, std::string(2, '\0')) == 0) {
        if (auto texts = Texts(d.substr(0, d.size() - 2)); texts || d.size() == 2) {
          json list = json::array();
          if (texts)
            for (const std::u16string& t : *texts) list.push_back(ceplat::ToUtf8(t));
          return out["multiString"] = list, out;
        }
      }
      break;
    default: break;
  }
  out["hex"] = BytesHex(d);
  return out;
}

// A value's plain JSON where the state shows one: a number for a dword, a
// text for a string, the typed object for anything else.
json ValueJson(const RegistryValue& v) {
  json typed = TypedValue(v.type, v.data);
  if (typed.contains("dword")) return typed["dword"];
  if (typed.contains("string")) return typed["string"];
  return typed;
}

namespace {

// The value fields a PUT may carry, exactly one of them: the one table's.
std::string FieldList() {
  std::string list;
  for (size_t i = 0; i < std::size(handset::kValueFields); ++i)
    list += std::string(i == 0                                      ? "'"
                        : i + 1 == std::size(handset::kValueFields) ? " and '"
                                                                    : ", '") +
            handset::kValueFields[i].field + "'";
  return list;
}

Refused TypeOf(const json& given, uint32_t& type) {
  if (given.is_number_unsigned() && given.get<uint64_t>() <= 0xFFFFFFFFull) {
    type = static_cast<uint32_t>(given.get<uint64_t>());
    return std::nullopt;
  }
  if (given.is_string()) {
    for (uint32_t n = 0; handset_value_type_name(n) != nullptr; ++n) {
      if (given.get<std::string>() == handset_value_type_name(n)) {
        type = n;
        return std::nullopt;
      }
    }
  }
  return Refuse(400, "field 'type' must be a type's name (REG_BINARY, ...) or number");
}

Refused HexBytes(const std::string& text, std::string& data) {
  data.clear();
  if (text.size() % 2 != 0) return Refuse(400, "field 'hex' must hold two hexadecimal digits a byte");
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = FromHex(text[i]), lo = FromHex(text[i + 1]);
    if (hi < 0 || lo < 0) return Refuse(400, "field 'hex' must hold two hexadecimal digits a byte");
    data.push_back(static_cast<char>(hi * 16 + lo));
  }
  return std::nullopt;
}

}  // namespace

// The type and bytes a PUT's body gives, from its one value field.
Refused ValueOfBody(const json& body, uint32_t& type, std::string& data) {
  const char* field = nullptr;
  for (const handset::ValueField& row : handset::kValueFields) {
    const char* f = row.field;
    if (!body.contains(f)) continue;
    if (field != nullptr)
      return Refuse(400, std::string("give one of the value's fields, not '") + field + "' and '" + f + "'");
    field = f;
  }
  if (field == nullptr) return Refuse(400, "a value needs one of " + FieldList() + " (with 'type')");
  std::string f = field;
  const json& v = body[field];
  if (body.contains("type") && f != "hex") return Refuse(400, "'type' goes with 'hex' only");
  if (f == "dword" || f == "dwordBigEndian") {
    uint32_t n = 0;
    if (Refused refused = DwordOf(v, field, n)) return refused;
    type = f == "dword" ? HANDSET_REG_DWORD : HANDSET_REG_DWORD_BIG_ENDIAN;
    data = LittleEndianBytes(n, 4);
    if (type == HANDSET_REG_DWORD_BIG_ENDIAN) data = std::string(data.rbegin(), data.rend());
    return std::nullopt;
  }
  if (f == "qword") {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
      return Refuse(400, "field 'qword' must be a whole number from 0 to 18446744073709551615");
    type = HANDSET_REG_QWORD;
    data = LittleEndianBytes(v.get<uint64_t>(), 8);
    return std::nullopt;
  }
  if (f == "string" || f == "expandString") {
    std::string text;
    if (Refused refused = StringField(body, field, text)) return refused;
    type = f == "string" ? HANDSET_REG_SZ : HANDSET_REG_EXPAND_SZ;
    data = TextBytes({ceplat::FromUtf8(text)}, false);
    return std::nullopt;
  }
  if (f == "multiString") {
    if (!v.is_array()) return Refuse(400, "field 'multiString' must be a list of texts");
    std::vector<std::u16string> texts;
    for (const json& item : v) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty())
        return Refuse(400, "each of 'multiString' must be a text that is not empty");
      if (item.get_ref<const std::string&>().find('\0') != std::string::npos)
        return Refuse(400, "a text of 'multiString' holds a NUL character");
      texts.push_back(ceplat::FromUtf8(item.get<std::string>()));
    }
    type = HANDSET_REG_MULTI_SZ;
    data = TextBytes(texts, true);
    return std::nullopt;
  }
  if (!v.is_string()) return Refuse(400, "field 'hex' must be a text of hexadecimal digits");
  type = HANDSET_REG_BINARY;
  if (body.contains("type"))
    if (Refused refused = TypeOf(body["type"], type)) return refused;
  return HexBytes(v.get<std::string>(), data);
}

json ValuesOf(const Handset& h, DWORD root, const char16_t* key) {
  json out = json::object();
  for (const RegistryValue& v : KeyValues(h, root, key)) out[ceplat::ToUtf8(v.name)] = ValueJson(v);
  return out;
}

}  // namespace handset::control
