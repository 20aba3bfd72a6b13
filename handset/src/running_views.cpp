// The running handset's views for the code above it; see handset_running.h.
#include "handset_running.h"

#include <utility>

#include "running.h"

namespace handset {

namespace {

RegistryValue RecordOf(Registry::Value&& v) {
  return {std::move(v.name), static_cast<uint32_t>(v.type), std::move(v.data)};
}

}  // namespace

bool ReadDword(const Handset& h, DWORD root, std::u16string_view path, std::u16string_view name, DWORD& value) {
  return h.registry.GetDword(root, path, name, value) == kRegOk;
}

std::vector<RegistryValue> KeyValues(const Handset& h, DWORD root, std::u16string_view path) {
  std::vector<RegistryValue> out;
  for (Registry::Value& v : h.registry.Values(root, path)) out.push_back(RecordOf(std::move(v)));
  return out;
}

std::vector<RegistryKey> RegistryKeys(const Handset& h) {
  std::vector<RegistryKey> out;
  // Keys() answers copies, so their texts move into the records.
  for (Registry::KeyValues& key : h.registry.Keys()) {
    RegistryKey record{key.hKey, std::move(key.path), {}};
    for (Registry::Value& v : key.values) record.values.push_back(RecordOf(std::move(v)));
    out.push_back(std::move(record));
  }
  return out;
}

std::string RegistryText(const Handset& h) { return h.registry.ToUtf8Text(); }

size_t UnsavedChanges(const Handset& h) { return h.registry.UnsavedCount(); }

std::vector<std::pair<DWORD, std::u16string>> KeyRegistrations(const Handset& h) { return h.Registrations(); }

unsigned KeyRegistrationsMade(const Handset& h) { return h.RegistrationsMade(); }

bool CheckRegistryText(std::string_view utf8, const std::string& source, std::string& problem) {
  Registry parsed;
  return Registry::ParseUtf8(utf8, source, parsed, problem);
}

uint32_t ReplaceRegistryText(std::string_view utf8, const std::string& source, std::string& problem) {
  Registry fresh;
  if (!Registry::ParseUtf8(utf8, source, fresh, problem)) return HANDSET_ERR_INVALID_PARAMETER;
  return ReplaceRegistry(fresh) ? HANDSET_OK : HANDSET_ERR_NOT_READY;
}

}  // namespace handset
