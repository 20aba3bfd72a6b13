// The registry through the C API: values of every type read, set and
// deleted, listings, roots and types by name, the launches counted.
#include <cstring>

#include "c_api.h"
#include "ceplatform_roots.h"
#include "handset_barrier.h"
#include "running.h"
#include "zvdriver.h"

// The C functions are defined inside the namespace, whose helpers they use;
// with C linkage they are the functions handset.h declares, and HANDSET_API
// on each definition keeps them exported.
namespace handset {

extern const char kDefaultProfile[];

namespace {

// The explanation of a registry driver's error for one value, or with no
// name for one key.
uint32_t RegistryResult(DWORD error, uint32_t root, const char* key, const char* name) {
  std::string where = std::string(ceplat::RegistryRootByIndex(root)->name) + (*key ? "\\" : "") + key;
  if (name != nullptr) where += " value " + Quoted(name);
  else where = "key " + where;
  switch (error) {
    case kRegOk: return Succeed();
    case kRegNotFound: return Fail(HANDSET_ERR_NOT_FOUND, "no " + where);
    case kRegAccessDenied: return Fail(HANDSET_ERR_ACCESS_DENIED, "a root key cannot be deleted: " + where);
    case kRegBadRoot: return Fail(HANDSET_ERR_BAD_ROOT, "not a registry root: " + where);
    case kRegBadText:
      return Fail(HANDSET_ERR_INVALID_PARAMETER,
                  "a name or text a profile cannot hold (a control character, a broken surrogate, or in a REGEDIT4 "
                  "profile a character outside Windows-1252): " +
                      where);
    case kRegTypeMismatch: return Fail(HANDSET_ERR_TYPE_MISMATCH, where + " is of another type");
  }
  return Fail(error, "error " + std::to_string(error) + " for " + where);
}

}  // namespace

extern "C" HANDSET_API const char* handset_default_profile(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* { return kDefaultProfile; });
}

extern "C" HANDSET_API uint32_t handset_root_index(const char* name) {
  return handset::CatchCode([&]() -> uint32_t {
    const ceplat::RegistryRoot* root = name == nullptr ? nullptr : ceplat::FindRegistryRoot(name);
    return root == nullptr ? HANDSET_ERR_BAD_ROOT : root->index;
  });
}

extern "C" HANDSET_API const char* handset_root_name(uint32_t index, int short_form) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    const ceplat::RegistryRoot* root = ceplat::RegistryRootByIndex(index);
    if (root == nullptr) return nullptr;
    // The table's names are literals, so their views end in a zero.
    return short_form ? root->shortName.data() : root->name.data();
  });
}

template <class F>
uint32_t WithRegistry(uint32_t root, const char* key_path, const char* value_name, F f) {
  std::lock_guard lock(g_mutex);
  if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
  if (ceplat::RegistryRootByIndex(root) == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER,
                "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
  if (key_path == nullptr || value_name == nullptr)
    return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path or value name given");
  DWORD error = f(g_running->handset->registry, ceplat::RegistryRootByIndex(root)->hKey, ceplat::FromUtf8(key_path),
                  ceplat::FromUtf8(value_name));
  if (error == ERROR_INSUFFICIENT_BUFFER) return HANDSET_ERR_INSUFFICIENT_BUFFER;  // explained already
  return RegistryResult(error, root, key_path, value_name);
}

extern "C" HANDSET_API uint32_t handset_get_dword(uint32_t root, const char* key_path, const char* value_name,
                                                  uint32_t* value) {
  return handset::CatchCode([&]() -> uint32_t {
    if (value == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no value pointer given");
    return WithRegistry(root, key_path, value_name,
                        [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                          DWORD dw = 0;
                          DWORD error = r.GetDword(hKey, path, name, dw);
                          if (error == kRegOk) *value = dw;
                          return error;
                        });
  });
}

extern "C" HANDSET_API uint32_t handset_set_dword(uint32_t root, const char* key_path, const char* value_name,
                                                  uint32_t value) {
  return handset::CatchCode([&]() -> uint32_t {
    return WithRegistry(root, key_path, value_name,
                        [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                          DWORD error = r.SetDword(hKey, path, name, value);
                          if (error == kRegOk)
                            Observe({.kind = OutsideChange::Kind::SetDword,
                                     .root = root,
                                     .key = key_path,
                                     .name = value_name,
                                     .number = value});
                          return error;
                        });
  });
}

extern "C" HANDSET_API uint32_t handset_get_string(uint32_t root, const char* key_path, const char* value_name,
                                                   char* buffer, size_t buffer_size, size_t* needed) {
  return handset::CatchCode([&]() -> uint32_t {
    if (needed != nullptr) *needed = 0;
    if (buffer == nullptr && buffer_size != 0)
      return Fail(HANDSET_ERR_INVALID_PARAMETER, "no buffer given for its size");
    return WithRegistry(
        root, key_path, value_name, [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
          WString text;
          DWORD error = r.GetString(hKey, path, name, text);
          if (error != kRegOk) return error;
          std::string utf8 = ceplat::ToUtf8(text);
          if (needed != nullptr) *needed = utf8.size() + 1;
          if (utf8.size() + 1 > buffer_size) {
            Fail(0, "the text needs " + std::to_string(utf8.size() + 1) +
                        " bytes with its terminating zero; the buffer has " + std::to_string(buffer_size));
            return static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
          }
          memcpy(buffer, utf8.c_str(), utf8.size() + 1);
          return static_cast<DWORD>(kRegOk);
        });
  });
}

extern "C" HANDSET_API uint32_t handset_set_string(uint32_t root, const char* key_path, const char* value_name,
                                                   const char* value) {
  return handset::CatchCode([&]() -> uint32_t {
    if (value == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no text given");
    return WithRegistry(root, key_path, value_name,
                        [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                          DWORD error = r.SetString(hKey, path, name, ceplat::FromUtf8(value));
                          if (error == kRegOk)
                            Observe({.kind = OutsideChange::Kind::SetString,
                                     .root = root,
                                     .key = key_path,
                                     .name = value_name,
                                     .text = value});
                          return error;
                        });
  });
}

extern "C" HANDSET_API const char* handset_registry_text(void) {
  return handset::Catch<const char*>(nullptr, [&]() -> const char* {
    static thread_local std::string text;
    std::shared_ptr<Handset> running = RunningHandset();
    if (!running) return nullptr;
    text = running->registry.ToUtf8Text();
    return text.c_str();
  });
}

extern "C" HANDSET_API const char* handset_value_type_name(uint32_t type) {
  return handset::Catch<const char*>(
      nullptr, [&]() -> const char* { return Registry::TypeName(static_cast<Registry::Type>(type)); });
}

extern "C" HANDSET_API uint32_t handset_get_value(uint32_t root, const char* key_path, const char* value_name,
                                                  uint32_t* type, void* data, size_t data_size, size_t* needed) {
  return handset::CatchCode([&]() -> uint32_t {
    if (needed != nullptr) *needed = 0;
    if (data == nullptr && data_size != 0) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no buffer given for its size");
    return WithRegistry(root, key_path, value_name,
                        [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                          Registry::Value v;
                          DWORD error = r.GetValue(hKey, path, name, v);
                          if (error != kRegOk) return error;
                          if (type != nullptr) *type = static_cast<uint32_t>(v.type);
                          if (needed != nullptr) *needed = v.data.size();
                          if (v.data.size() > data_size) {
                            Fail(0, "the value has " + std::to_string(v.data.size()) + " bytes; the buffer has " +
                                        std::to_string(data_size));
                            return static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
                          }
                          if (!v.data.empty()) memcpy(data, v.data.data(), v.data.size());
                          return static_cast<DWORD>(kRegOk);
                        });
  });
}

extern "C" HANDSET_API uint32_t handset_set_value(uint32_t root, const char* key_path, const char* value_name,
                                                  uint32_t type, const void* data, size_t size) {
  return handset::CatchCode([&]() -> uint32_t {
    if (data == nullptr && size != 0) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no bytes given for their size");
    std::string_view bytes(static_cast<const char*>(data), data == nullptr ? 0 : size);
    return WithRegistry(root, key_path, value_name,
                        [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
                          DWORD error = r.SetValue(hKey, path, name, static_cast<Registry::Type>(type), bytes);
                          if (error == kRegOk)
                            Observe({.kind = OutsideChange::Kind::SetValue,
                                     .root = root,
                                     .key = key_path,
                                     .name = value_name,
                                     .data = std::string(bytes),
                                     .type = type});
                          return error;
                        });
  });
}

extern "C" HANDSET_API uint32_t handset_delete_value(uint32_t root, const char* key_path, const char* value_name) {
  return handset::CatchCode([&]() -> uint32_t {
    return WithRegistry(
        root, key_path, value_name, [&](Registry& r, DWORD hKey, const WString& path, const WString& name) {
          DWORD error = r.DeleteValue(hKey, path, name);
          if (error == kRegOk)
            Observe({.kind = OutsideChange::Kind::DeleteValue, .root = root, .key = key_path, .name = value_name});
          return error;
        });
  });
}

extern "C" HANDSET_API uint32_t handset_delete_key(uint32_t root, const char* key_path) {
  return handset::CatchCode([&]() -> uint32_t {
    std::lock_guard lock(g_mutex);
    if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
    const ceplat::RegistryRoot* r = ceplat::RegistryRootByIndex(root);
    if (r == nullptr)
      return Fail(HANDSET_ERR_INVALID_PARAMETER,
                  "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
    if (key_path == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path given");
    DWORD error = g_running->handset->registry.DeleteKey(r->hKey, ceplat::FromUtf8(key_path));
    if (error == kRegOk) Observe({.kind = OutsideChange::Kind::DeleteKey, .root = root, .key = key_path});
    return RegistryResult(error, root, key_path, nullptr);
  });
}

namespace {

// One value to a listing's callback: its name in UTF-8, type and bytes.
uint32_t ListValue(handset_value_fn on_value, void* context, uint32_t root, const std::string& path,
                   const Registry::Value& v) {
  if (on_value == nullptr) return HANDSET_OK;
  return on_value(context, root, path.c_str(), ceplat::ToUtf8(v.name).c_str(), static_cast<uint32_t>(v.type),
                  v.data.data(), v.data.size());
}

}  // namespace

// The listings copy what they list first and call back without a lock, so
// that a callback may call this API.
extern "C" HANDSET_API uint32_t handset_list_values(uint32_t root, const char* key_path, handset_value_fn on_value,
                                                    void* context) {
  return handset::CatchCode([&]() -> uint32_t {
    std::shared_ptr<Handset> handset;
    const ceplat::RegistryRoot* r = ceplat::RegistryRootByIndex(root);
    {
      std::lock_guard lock(g_mutex);
      if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
      handset = g_running->handset;
    }
    if (r == nullptr)
      return Fail(HANDSET_ERR_INVALID_PARAMETER,
                  "root " + std::to_string(root) + " is not 0 to 3 (HKCR, HKCU, HKLM, HKU)");
    if (key_path == nullptr) return Fail(HANDSET_ERR_INVALID_PARAMETER, "no key path given");
    WString path = ceplat::FromUtf8(key_path);
    if (!handset->registry.HasKey(r->hKey, path)) return RegistryResult(kRegNotFound, root, key_path, nullptr);
    std::string utf8Path = key_path;
    for (const Registry::Value& v : handset->registry.Values(r->hKey, path))
      if (uint32_t stop = ListValue(on_value, context, root, utf8Path, v)) return stop;
    return Succeed();
  });
}

extern "C" HANDSET_API uint32_t handset_list_registry(handset_key_fn on_key, handset_value_fn on_value, void* context) {
  return handset::CatchCode([&]() -> uint32_t {
    std::shared_ptr<Handset> handset;
    {
      std::lock_guard lock(g_mutex);
      if (g_running == nullptr) return Fail(HANDSET_ERR_NOT_READY, kNotRunning);
      handset = g_running->handset;
    }
    for (const Registry::KeyValues& key : handset->registry.Keys()) {
      uint32_t root = ceplat::RegistryRootByKey(key.hKey)->index;
      std::string path = ceplat::ToUtf8(key.path);
      if (on_key != nullptr)
        if (uint32_t stop = on_key(context, root, path.c_str())) return stop;
      for (const Registry::Value& v : key.values)
        if (uint32_t stop = ListValue(on_value, context, root, path, v)) return stop;
    }
    return Succeed();
  });
}

extern "C" HANDSET_API uint32_t handset_launch_count(const char* app) {
  return handset::CatchCode([&]() -> uint32_t {
    uint32_t count = 0;
    if (app == nullptr) return 0;
    // An application never launched has no value: not a failure of this call.
    std::string saved = handset_last_error_text();
    handset_get_dword(1, "Software\\Zorvane\\Launches", app, &count);
    KeepLastError(saved);
    return count;
  });
}

}  // namespace handset
