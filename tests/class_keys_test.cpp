// The servers made from their class identifiers, as an application on the
// handset makes them: the platform's CoGetClassObject, CoCreateInstance and
// CoFreeUnusedLibraries over a class store (a scripted one here, then the
// simulated handset's registry), the OS design's registration files that
// ship, and the handset command refusing a profile without the class keys.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "ceplatform_inproc.h"
#include "child_process.h"
#include "handset.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "test_support.h"

namespace {

using ceplat::WString;
using ceplat::WStringView;
using testsupport::Has;
using testsupport::kPoisonPointer;
using testsupport::Outcome;
using testsupport::Slurp;
using namespace std::string_literals;

// The class keys as the platform must ask for them, written out by hand.
const WString kQuillonLinkKey = u"CLSID\\{786AF457-1202-47CF-A11E-C545A33D11E0}\\InprocServer32";
const WString kHivegateKey = u"CLSID\\{020CF84D-5946-4C9B-A066-8C9EC348DEDD}\\InprocServer32";
// The key as error texts spell it, with the root's name in front. The store is asked for the same
// path without the root.
const std::string kQuillonLinkKeyName =
    "HKEY_CLASSES_ROOT\\CLSID\\{786AF457-1202-47CF-A11E-C545A33D11E0}\\InprocServer32";
const std::string kHivegateKeyName = "HKEY_CLASSES_ROOT\\CLSID\\{020CF84D-5946-4C9B-A066-8C9EC348DEDD}\\InprocServer32";
const std::string kFragment = "quillon_hivegate.reg";

std::string SourceFile(const std::string& name) { return Slurp(std::string(QH_SOURCE_DIR) + "/" + name); }

// Resolves links and dot parts so that two spellings of one file compare equal. The error code
// keeps a failing lookup from throwing.
std::string Canonical(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::weakly_canonical(path, ignored).string();
}

// A registry of class keys for the platform to read, and the key paths it
// was asked for.
class ScriptedStore {
 public:
  // What one key gives back: the code of the read and the text that goes with it.
  struct Answer {
    DWORD rc;
    WString value;
  };
  void Set(const WString& key, Answer answer) {
    std::lock_guard lock(m_mutex);
    m_keys[key] = std::move(answer);
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads still read
  // keys.
  std::vector<WString> Asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }
  // The callback given to SetClassStore. It is static because the platform calls it as a plain
  // function, and the store comes back through the context pointer.
  static DWORD Read(void* context, WStringView keyPath, WString& value) {
    auto* self = static_cast<ScriptedStore*>(context);
    std::lock_guard lock(self->m_mutex);
    // The path is noted before the lookup, so a key that does not exist counts as asked for too.
    self->m_asked.emplace_back(keyPath);
    auto it = self->m_keys.find(WString(keyPath));
    if (it == self->m_keys.end()) return ERROR_FILE_NOT_FOUND;
    // The value is filled in even when the row's code is an error, so the platform has to go by
    // the code.
    value = it->second.value;
    return it->second.rc;
  }

 private:
  // Guards both the keys and the list of paths, because the race test makes the platform read keys
  // from several threads.
  std::mutex m_mutex;
  std::map<WString, Answer> m_keys;
  std::vector<WString> m_asked;
};

// The platform over a scripted store holding both servers' keys as the OS
// design's file has them. Every test leaves no object alive and the modules
// unloaded.
class ClassActivationTest : public ::testing::Test {
 protected:
  // The platform keeps the address of m_store, so the store has to stay in place until TearDown
  // takes it away again. The last argument is the advice that error texts end with.
  void SetUp() override {
    m_store.Set(kQuillonLinkKey, {ERROR_SUCCESS, u"QuillonLink.dll"});
    m_store.Set(kHivegateKey, {ERROR_SUCCESS, u"Hivegate.dll"});
    ceplat::SetClassStore(ScriptedStore::Read, &m_store, "add the keys");
  }
  // The order matters: first each server must say that nothing of it is alive, then the unused
  // modules are freed, and only then can the list of loaded servers be expected to be empty. An
  // object leaked by a test therefore shows up in that test and not in the next one.
  void TearDown() override {
    EXPECT_EQ(ceplat::ClassCanUnloadNow(CLSID_QuillonLink), S_OK) << "a QuillonLink object or lock is left";
    EXPECT_EQ(ceplat::ClassCanUnloadNow(CLSID_Hivegate), S_OK) << "a Hivegate object or lock is left";
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ceplat::LoadedServers().empty()) << "a module stayed loaded with nothing of it alive";
    ceplat::SetClassStore(nullptr, nullptr, "");
  }

  // The load number of the module loaded from this file name, 0 when none is.
  static uint64_t LoadOf(const std::string& fileName) {
    uint64_t load = 0;
    for (const ceplat::LoadedServer& s : ceplat::LoadedServers())
      if (std::filesystem::path(s.file).filename() == fileName) load = s.load;
    return load;
  }

  ScriptedStore m_store;
};

TEST_F(ClassActivationTest, CoCreateInstanceReadsEachClassKeyAndMakesAnObjectOfItsServer) {
  const struct {
    const char* name;
    const CLSID& clsid;
    const IID& iid;
    const WString& key;
    std::string file;
    const char* library;
  } rows[] = {
      {"QuillonLink", CLSID_QuillonLink, IID_IQuillonLink, kQuillonLinkKey, "libquillonlink.so", QUILLONLINK_LIBRARY},
      {"Hivegate", CLSID_Hivegate, IID_IHivegate, kHivegateKey, "libhivegate.so", HIVEGATE_LIBRARY},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t asked = m_store.Asked().size();
    void* pv = kPoisonPointer;
    ASSERT_EQ(CoCreateInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, row.iid, &pv), S_OK)
        << ceplat::ActivationErrorText();
    EXPECT_EQ(ceplat::ActivationErrorText(), "");
    std::vector<WString> keys = m_store.Asked();
    ASSERT_EQ(keys.size(), asked + 1);
    EXPECT_EQ(testsupport::Utf8(keys.back()), testsupport::Utf8(row.key));
    comhost::ComPtr<IUnknown> object(pv);
    void* unknown = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(unknown, pv) << "the interface's pointer is the object";
    EXPECT_EQ(object->Release(), 1u) << "the caller holds the one reference";
    EXPECT_EQ(ceplat::ClassCanUnloadNow(row.clsid), S_FALSE) << "the object counts in its module";
    // The file of the build, from beside libceplatform.
    std::vector<ceplat::LoadedServer> loaded = ceplat::LoadedServers();
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& s) { return s.file.ends_with(row.file); });
    ASSERT_NE(it, loaded.end());
    EXPECT_EQ(testsupport::Utf8(it->module), std::string(row.name) + ".dll");
    EXPECT_EQ(Canonical(it->file), Canonical(row.library));
  }
}

// Takes one module through its life: two objects, then one, then only a lock, then nothing, then a
// new load. The load number tells a module that stayed from one that was unloaded and loaded
// again.
TEST_F(ClassActivationTest, TheModuleIsLoadedOnceAndKeptUntilItsDllCanUnloadNowSaysSo) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &first), S_OK);
  uint64_t load = LoadOf("libquillonlink.so");
  ASSERT_NE(load, 0u);
  ASSERT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &second), S_OK);
  EXPECT_EQ(LoadOf("libquillonlink.so"), load) << "a second object loaded the module again";
  EXPECT_EQ(ceplat::LoadedServers().size(), 1u);

  // Objects alive, then a factory's lock alone: the module stays.
  comhost::ComPtr<IUnknown>(first).Reset();
  // The second object is still alive here, so the module has to survive this call.
  CoFreeUnusedLibraries();
  EXPECT_EQ(LoadOf("libquillonlink.so"), load) << "unloaded while an object was alive";
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_QuillonLink, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // The lock is taken before the second object goes, so there is no moment at which nothing holds
  // the module.
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  comhost::ComPtr<IUnknown>(second).Reset();
  CoFreeUnusedLibraries();
  EXPECT_EQ(LoadOf("libquillonlink.so"), load) << "unloaded while the server was locked";
  EXPECT_EQ(ceplat::ClassCanUnloadNow(CLSID_QuillonLink), S_FALSE);
  // The unlock goes through the factory, so it has to come before the factory's release.
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  factory->Release();

  // Nothing of it alive: unloaded, and the next object loads it anew.
  EXPECT_EQ(ceplat::ClassCanUnloadNow(CLSID_QuillonLink), S_OK);
  CoFreeUnusedLibraries();
  EXPECT_EQ(LoadOf("libquillonlink.so"), 0u) << "DllCanUnloadNow said S_OK and the module stayed";
  void* third = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &third), S_OK);
  // Load numbers grow, so a larger one proves a new load and not a module that had stayed all
  // along.
  EXPECT_GT(LoadOf("libquillonlink.so"), load);
  comhost::ComPtr<IUnknown>(third).Reset();
}

// Each module is judged by its own DllCanUnloadNow. Only the Hivegate object is released before
// the call, so one module goes and the other stays.
TEST_F(ClassActivationTest, AModuleKeptForOneServerIsNotUnloadedWithTheOther) {
  void* link = nullptr;
  void* gate = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &link), S_OK);
  ASSERT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, &gate), S_OK);
  comhost::ComPtr<IUnknown>(gate).Reset();
  CoFreeUnusedLibraries();
  EXPECT_EQ(LoadOf("libhivegate.so"), 0u);
  EXPECT_NE(LoadOf("libquillonlink.so"), 0u);
  comhost::ComPtr<IUnknown>(link).Reset();
}

// A module CoFreeUnusedLibraries retires stays mapped for a grace period,
// since the thread whose Release let it go may still be returning through
// its code: activated again meanwhile, even after another call, it is the
// same module with its globals as they were (Hivegate's count of
// Initialize calls). A call after the period closes it, and the next
// activation loads it afresh.
TEST_F(ClassActivationTest, ARetiredModuleStaysMappedForItsGracePeriodAndALaterCallClosesIt) {
  auto mapped = [] {
    void* handle = ::dlopen(HIVEGATE_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
  };
  // Initialize on a new object, released at once: the count it answers.
  auto initialize = [](int uninitializes) {
    void* pv = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, &pv), S_OK);
    comhost::ComPtr<IHivegate> gate(pv);
    LONG count = 0;
    if (!gate) return count;
    EXPECT_EQ(gate->Initialize(&count), S_OK);
    LONG left = 0;
    for (int i = 0; i < uninitializes; ++i) gate->Uninitialize(&left);
    return count;
  };
  ceplat::FreeAllLibraries();  // nothing an earlier test retired
  ASSERT_FALSE(mapped());

  EXPECT_EQ(initialize(0), 1);
  CoFreeUnusedLibraries();
  EXPECT_EQ(LoadOf("libhivegate.so"), 0u) << "retired, out of the list";
  CoFreeUnusedLibraries();
  EXPECT_TRUE(mapped()) << "closed within its grace period";
  EXPECT_EQ(initialize(2), 2) << "activated again at once, the module was not the one retired";

  CoFreeUnusedLibraries();
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  CoFreeUnusedLibraries();
  EXPECT_FALSE(mapped()) << "still mapped after its grace period and another call";
  EXPECT_EQ(initialize(1), 1) << "loaded afresh, its globals as at first load";
}

// Activations on several threads while another frees unused modules: a
// module is never unloaded between its factory and the object it makes, and
// every object comes out whole.
TEST_F(ClassActivationTest, ActivationsRaceCoFreeUnusedLibrariesSafely) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Frees without a pause for as long as the makers run, to hit the short time between getting a
  // factory and making its object.
  std::thread freer([&] {
    while (!done) CoFreeUnusedLibraries();
  });
  std::vector<std::thread> makers;
  // Threads 0 and 2 make QuillonLink objects, 1 and 3 Hivegate objects, with 500 each, so 2000
  // activations run against the freeing thread and both modules come and go.
  for (int t = 0; t < 4; ++t) {
    makers.emplace_back([&, t] {
      const CLSID& clsid = t % 2 ? CLSID_Hivegate : CLSID_QuillonLink;
      const IID& iid = t % 2 ? IID_IHivegate : IID_IQuillonLink;
      for (int i = 0; i < 500; ++i) {
        void* pv = nullptr;
        if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &pv) != S_OK || pv == nullptr) {
          // Failures are counted across the threads and checked once, after all of them have
          // ended.
          ++failures;
          continue;
        }
        // The maker holds the only reference, so any answer but 0 means that the object's count
        // was wrong.
        if (static_cast<IUnknown*>(pv)->Release() != 0) ++failures;
      }
    });
  }
  // The makers are joined before the flag is set, so the freeing goes on until the last activation
  // is over.
  for (std::thread& maker : makers) maker.join();
  done = true;
  freer.join();
  EXPECT_EQ(failures, 0);
}

// Each way a class key can fail an activation: the platform's code, a
// cleared pointer, an explanation naming the key, and no module kept.
TEST_F(ClassActivationTest, EveryBadClassKeyGivesThePlatformsCodeAClearedPointerAndTheKeysName) {
  const struct {
    const char* name;
    std::optional<ScriptedStore::Answer> key;  // QuillonLink's; none: no such key
    HRESULT hr;
    std::string says;
    bool advised;  // the store's advice follows
  } rows[] = {
      {"no key", std::nullopt, REGDB_E_CLASSNOTREG, "no class key " + kQuillonLinkKeyName, true},
      {"no default value", ScriptedStore::Answer{ERROR_NOT_FOUND, u""}, REGDB_E_CLASSNOTREG,
       "the class key " + kQuillonLinkKeyName + " has no default value naming the module", true},
      {"not text", ScriptedStore::Answer{ERROR_DATATYPE_MISMATCH, u""}, REGDB_E_CLASSNOTREG,
       "the default value of the class key " + kQuillonLinkKeyName + " is not text", true},
      {"empty", ScriptedStore::Answer{ERROR_SUCCESS, u""}, REGDB_E_CLASSNOTREG, "names no module", true},
      {"registry not readable", ScriptedStore::Answer{ERROR_NOT_READY, u""}, REGDB_E_READREGDB,
       "the class key " + kQuillonLinkKeyName + " cannot be read (error 21)", false},
      {"a relative path", ScriptedStore::Answer{ERROR_SUCCESS, u"..\\lib\\QuillonLink.dll"}, CO_E_DLLNOTFOUND,
       "names \"..\\lib\\QuillonLink.dll\", which is not a module's plain file name", true},
      {"an absolute path", ScriptedStore::Answer{ERROR_SUCCESS, u"/servers/libquillonlink.so"}, CO_E_DLLNOTFOUND,
       "not a module's plain file name", true},
      {"a module that does not load", ScriptedStore::Answer{ERROR_SUCCESS, u"QuillonLnk.dll"}, CO_E_DLLNOTFOUND,
       "\"QuillonLnk.dll\", which the class key " + kQuillonLinkKeyName + " names, does not load as libquillonlnk.so",
       true},
      {"a module that is no server", ScriptedStore::Answer{ERROR_SUCCESS, u"ceplatform.dll"}, CO_E_ERRORINDLL,
       "exports no DllGetClassObject and DllCanUnloadNow", true},
      {"the other server's module", ScriptedStore::Answer{ERROR_SUCCESS, u"Hivegate.dll"}, CLASS_E_CLASSNOTAVAILABLE,
       "answered 0x80040111: it does not serve the class its key " + kQuillonLinkKeyName + " names it for", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedStore store;
    if (row.key) store.Set(kQuillonLinkKey, *row.key);
    ceplat::SetClassStore(ScriptedStore::Read, &store, "add the keys");
    void* pv = kPoisonPointer;
    EXPECT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &pv), row.hr);
    EXPECT_EQ(pv, nullptr);
    std::string text = ceplat::ActivationErrorText();
    EXPECT_TRUE(Has(text, row.says)) << text;
    EXPECT_EQ(text.ends_with("; add the keys"), row.advised) << text;
    // CoGetClassObject meets the key the same way.
    pv = kPoisonPointer;
    EXPECT_EQ(CoGetClassObject(CLSID_QuillonLink, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &pv), row.hr);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(LoadOf("libquillonlink.so"), 0u);
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ceplat::LoadedServers().empty());
  }
  ceplat::SetClassStore(ScriptedStore::Read, &m_store, "add the keys");
}

TEST_F(ClassActivationTest, OnlyInProcessServersAreMadeAndAMissingAddressIsRefused) {
  void* pv = kPoisonPointer;
  EXPECT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_LOCAL_SERVER, IID_IQuillonLink, &pv),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(pv, nullptr);
  EXPECT_TRUE(Has(ceplat::ActivationErrorText(), "only in-process servers")) << ceplat::ActivationErrorText();
  pv = kPoisonPointer;
  auto* remote = reinterpret_cast<COSERVERINFO*>(kPoisonPointer);
  EXPECT_EQ(CoGetClassObject(CLSID_QuillonLink, CLSCTX_INPROC_SERVER, remote, IID_IClassFactory, &pv),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, nullptr), E_POINTER);
  EXPECT_EQ(CoGetClassObject(CLSID_QuillonLink, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, nullptr),
            E_INVALIDARG);
  EXPECT_TRUE(m_store.Asked().empty()) << "a refused call read a class key";

  // A context that takes in-process servers among others is served.
  pv = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IHivegate, &pv),
            S_OK);
  comhost::ComPtr<IUnknown>(pv).Reset();

  // The server's own refusals come through: an outer object, an interface
  // it does not offer.
  auto* outer = reinterpret_cast<IUnknown*>(kPoisonPointer);
  pv = kPoisonPointer;
  EXPECT_EQ(CoCreateInstance(CLSID_Hivegate, outer, CLSCTX_INPROC_SERVER, IID_IHivegate, &pv), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(pv, nullptr);
  pv = kPoisonPointer;
  EXPECT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);

  ceplat::SetClassStore(nullptr, nullptr, "");
  EXPECT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, &pv), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(Has(ceplat::ActivationErrorText(), "no class store")) << ceplat::ActivationErrorText();
}

// The name is put in lower case, a final .dll is dropped, and lib and .so go around the rest:
// HIVEGATE.DLL becomes hivegate and then libhivegate.so. Only the last extension goes, so
// two.parts.dll keeps its inner dot, and a name without .dll is taken whole. A refused name gives
// an empty result.
TEST(ModuleFileNameTest, AClassKeysModuleNameIsAPlainFileNameOfTheModuleFolder) {
  const struct {
    WString module;
    std::string file;  // empty: refused
  } rows[] = {
      {u"QuillonLink.dll", "libquillonlink.so"},
      {u"HIVEGATE.DLL", "libhivegate.so"},
      {u"Plain", "libplain.so"},
      {u"two.parts.dll", "libtwo.parts.so"},
      {u"", ""},
      {u"..\\lib\\QuillonLink.dll", ""},  // a path
      {u"lib/QuillonLink.dll", ""},
      {u"/servers/libx.so", ""},
      {u"\\Windows\\QuillonLink.dll", ""},
      {u"C:QuillonLink.dll", ""},   // a drive
      {u"..", ""},                  // the folder above
      {u".hidden.dll", ""},         // a name starting with '.'
      {u"Quillon\tLink.dll", ""},   // a control character
      {u"Qu\u00efllon.dll", ""},    // outside ASCII
      {u"Quillon*.dll", ""},        // not a file name's character
      {u"Quillon\0Link.dll"s, ""},  // a NUL would cut the name short
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testsupport::Utf8(row.module));
    // The row with the NUL is written with the s suffix so that the string keeps its full length.
    // As a plain literal it would end at the NUL and test a shorter name.
    EXPECT_EQ(ceplat::ModuleFileName(row.module), row.file);
  }
}

// The simulated handset as the class store: the profile's keys are what the
// platform reads.
class HandsetClassKeysTest : public testsupport::TempDirTest {
 protected:
  HandsetClassKeysTest() : TempDirTest("class-keys") {}
  void TearDown() override {
    handset_stop();
    CoFreeUnusedLibraries();
    TempDirTest::TearDown();
  }
  std::string Profile(const std::string& text, const std::string& name = "phone.reg") {
    std::string path = m_dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(HandsetClassKeysTest, TheDefaultProfileHoldsTheOsDesignsFragmentByteForByte) {
  std::string fragment = SourceFile(kFragment);
  ASSERT_FALSE(fragment.empty());
  // The fragment is meant to be appended to a profile, where a header line would end up in the
  // middle of the file.
  EXPECT_FALSE(Has(fragment, "Windows Registry Editor") || Has(fragment, "REGEDIT4"))
      << "the OS design's .reg has no header line";
  std::string profile = handset_default_profile();
  EXPECT_TRUE(profile.starts_with("Windows Registry Editor Version 5.00\n"));
  size_t at = profile.find(fragment);
  ASSERT_NE(at, std::string::npos) << "the fragment's bytes are not in the default profile";
  // The header comes first, so a fragment found at 0 could only mean that the profile starts
  // without one.
  EXPECT_GT(at, 0u);
}

// Three sources have to agree: the module names in the .bib file, the class keys in the default
// profile and the class identifiers in the servers' headers. A rename in only one of them fails
// here.
TEST_F(HandsetClassKeysTest, TheShippedFilesNameEachServersModuleUnderTheClassIdOfItsHeader) {
  // The .bib file's MODULES, by name.
  std::vector<std::string> modules;
  std::istringstream bib(SourceFile("quillon_hivegate.bib"));
  bool inModules = false;
  for (std::string line; std::getline(bib, line);) {
    std::istringstream words(line);
    std::string first;
    // Skips blank lines, where no word can be read, and comment lines, which start with a
    // semicolon.
    if (!(words >> first) || first.starts_with(";")) continue;
    // A section line only switches the flag and is not taken as a module. Entries under FILES are
    // passed over until the next MODULES line.
    if (first == "MODULES" || first == "FILES") inModules = first == "MODULES";
    else if (inModules) modules.push_back(first);
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"QuillonLink.dll", "Hivegate.dll"}));

  // The default profile's class keys, under the identifiers the servers'
  // headers give, name the same modules.
  ASSERT_EQ(handset_start(nullptr, nullptr, 0), HANDSET_OK);
  const struct {
    const CLSID& clsid;
    std::string module;
  } rows[] = {{CLSID_QuillonLink, "QuillonLink.dll"}, {CLSID_Hivegate, "Hivegate.dll"}};
  for (const auto& row : rows) {
    // The key is built from the identifier in the header and not from the text at the top, so the
    // profile is checked against what programs compile in.
    std::string key = "CLSID\\" + testsupport::Utf8(ceplat::GuidText(row.clsid)) + "\\InprocServer32";
    SCOPED_TRACE(key);
    char value[64] = "";
    // Root 0 selects HKEY_CLASSES_ROOT, under which the profile holds the class keys.
    ASSERT_EQ(handset_get_string(0, key.c_str(), "", value, sizeof(value), nullptr), HANDSET_OK)
        << handset_last_error_text();
    EXPECT_EQ(std::string(value), row.module);
  }
}

TEST_F(HandsetClassKeysTest, TheRunningHandsetsRegistryIsTheClassStore) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  const std::string key = "[HKEY_CLASSES_ROOT\\CLSID\\{786AF457-1202-47CF-A11E-C545A33D11E0}\\InprocServer32]\n";
  const struct {
    const char* name;
    std::optional<std::string> profile;  // none: the default profile
    HRESULT hr;
    std::string says;
  } rows[] = {
      {"the default profile", std::nullopt, S_OK, ""},
      {"a profile with the fragment appended",
       header + "[HKEY_CURRENT_USER\\Software\\X]\n\"A\"=dword:1\n\n" + SourceFile(kFragment), S_OK, ""},
      {"an expandable string",
       header + key +
           "@=hex(2):51,00,75,00,69,00,6c,00,6c,00,6f,00,6e,00,4c,00,69,00,6e,00,"
           "6b,00,2e,00,64,00,6c,00,6c,00,00,00\n",
       S_OK, ""},
      {"a profile without the keys", header + "[HKEY_CURRENT_USER\\Software\\X]\n\"A\"=dword:1\n", REGDB_E_CLASSNOTREG,
       "no class key " + kQuillonLinkKeyName + "; a profile gets the servers' class keys from " + kFragment},
      {"a key without its default value", header + key + "\"ThreadingModel\"=\"Both\"\n", REGDB_E_CLASSNOTREG,
       "has no default value"},
      {"a default value that is a number", header + key + "@=dword:00000001\n", REGDB_E_CLASSNOTREG, "is not text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char error[512] = "";
    ASSERT_EQ(handset_start(row.profile ? Profile(*row.profile).c_str() : nullptr, error, sizeof(error)), HANDSET_OK)
        << error;
    void* pv = kPoisonPointer;
    EXPECT_EQ(CoCreateInstance(CLSID_QuillonLink, nullptr, CLSCTX_INPROC_SERVER, IID_IQuillonLink, &pv), row.hr);
    EXPECT_TRUE(Has(ceplat::ActivationErrorText(), row.says)) << ceplat::ActivationErrorText();
    comhost::ComPtr<IUnknown> object(pv);
    EXPECT_EQ(object.Get() != nullptr, row.hr == S_OK);
    object.Reset();
    handset_stop();
  }
  // With no handset running there is no registry to read.
  void* pv = kPoisonPointer;
  EXPECT_EQ(CoCreateInstance(CLSID_Hivegate, nullptr, CLSCTX_INPROC_SERVER, IID_IHivegate, &pv), REGDB_E_READREGDB);
  EXPECT_TRUE(Has(ceplat::ActivationErrorText(), kHivegateKeyName + " cannot be read"))
      << ceplat::ActivationErrorText();
}

// The command run as a user runs it, on a profile that lacks the keys and on
// one that got them the way the message says.
TEST_F(HandsetClassKeysTest, TheCommandRefusesAProfileWithoutTheClassKeysNamingTheKeyAndTheFragment) {
  const std::string header =
      "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\X]\n\"A\"=dword:1\n";
  std::string profile = Profile(header);
  const struct {
    std::vector<std::string> call;
    std::string key;
  } rows[] = {
      {{"quillonlink", "GetSensor", "1"}, kQuillonLinkKeyName},
      {{"hivegate", "RegistryGetDword", "HKCU", "Software\\X", "A"}, kHivegateKeyName},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.call[0]);
    std::vector<std::string> args = {"--registry", profile};
    args.insert(args.end(), row.call.begin(), row.call.end());
    Outcome refused = testsupport::RunChild(testsupport::HandsetArgv(args));
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(Has(refused.err, "REGDB_E_CLASSNOTREG")) << refused.err;
    EXPECT_TRUE(Has(refused.err, "no class key " + row.key)) << refused.err;
    EXPECT_TRUE(Has(refused.err, "append that file to the profile")) << refused.err;
    // The file is read back and compared whole, so the command may not repair the profile by
    // itself or save it in another form.
    EXPECT_EQ(Slurp(profile), header) << "a refused call changed the profile";

    // The fragment appended as it stands, the call is made.
    std::string added = Profile(header + "\n" + SourceFile(kFragment), "added.reg");
    // Entry 1 is the path after --registry, so only the profile changes and the call stays the
    // same.
    args[1] = added;
    Outcome made = testsupport::RunChild(testsupport::HandsetArgv(args));
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(Has(made.out, "-> S_OK")) << made.out;
  }
}

}  // namespace
