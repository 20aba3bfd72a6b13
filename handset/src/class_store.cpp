// The class store over the running handset's registry; see class_store.h.
#include "class_store.h"

#include "ceplatform_inproc.h"
#include "ceplatform_roots.h"
#include "running.h"

namespace handset {

namespace {

constexpr DWORD kClassesRoot = ceplat::kRegistryRoots[0].hKey;

// Said after a missing or unusable class key: a profile is an export of the
// registry, so the OS design's fragment (which has no header line) goes in as
// it stands.
constexpr const char kAdvice[] =
    "a profile gets the servers' class keys from quillon_hivegate.reg, the OS design's registry file beside dirs: "
    "append that file to the profile, below the profile's header line (the built-in default profile, which "
    "'handset profile' prints, has them)";

DWORD ReadDefault(void*, WStringView keyPath, WString& value) {
  std::shared_ptr<Handset> handset = RunningHandset();
  if (handset == nullptr) return ERROR_NOT_READY;
  Registry::Value found;
  if (handset->registry.GetValue(kClassesRoot, keyPath, u"", found) != kRegOk)
    return handset->registry.HasKey(kClassesRoot, keyPath) ? ERROR_NOT_FOUND : ERROR_FILE_NOT_FOUND;
  if (found.type != Registry::Type::String && found.type != Registry::Type::ExpandString)
    return ERROR_DATATYPE_MISMATCH;
  value = found.text;
  return ERROR_SUCCESS;
}

}  // namespace

void InstallClassStore() { ceplat::SetClassStore(ReadDefault, nullptr, kAdvice); }

}  // namespace handset
