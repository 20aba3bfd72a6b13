// The COM server frame, checked once per deliverable through its exports:
// class identifier first, null addresses, aggregation, refused interfaces,
// reference counts, the module counters and DllCanUnloadNow.
#include <atomic>
#include <new>

#include "hivegate.h"
#include "quillonlink.h"
#include "test_support.h"

using namespace testsupport;

// Lets a test make the servers' next nothrow allocations fail. The program
// exports it, so the libraries it loads use this definition.
static std::atomic<int> g_failNothrowNew{0};

// Replaces the nothrow form of new for the whole program. While the counter is above zero each
// call uses up one and returns null, so a value of 1 fails exactly one allocation. Other calls go
// to the ordinary new, so the ordinary delete fits the memory, and its exception is turned into
// the null that this form promises.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNothrowNew.load() > 0) {
    --g_failNothrowNew;
    return nullptr;
  }
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// What the shared tests need to know of one server. Each test runs once per entry and never names
// a server itself.
struct Deliverable {
  const char* name;
  // A function and not a reference, so the library is fetched when a test runs and not while the
  // table is being set up.
  const ServerLibrary& (*library)();
  const CLSID* pclsid;
  const IID* piid;
  const CLSID* pOtherClsid;  // the other deliverable's class
};

const Deliverable kDeliverables[] = {
    {"QuillonLink", &ServerLibrary::QuillonLink, &CLSID_QuillonLink, &IID_IQuillonLink, &CLSID_Hivegate},
    {"Hivegate", &ServerLibrary::Hivegate, &CLSID_Hivegate, &IID_IHivegate, &CLSID_QuillonLink},
};

// GoogleTest finds this by the type of the argument and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Deliverable& d, std::ostream* os) { *os << d.name; }

class ComFrameTest : public ServerTest, public ::testing::WithParamInterface<Deliverable> {
 protected:
  const ServerLibrary& Lib() const { return GetParam().library(); }
  REFCLSID Clsid() const { return *GetParam().pclsid; }
  REFIID Iid() const { return *GetParam().piid; }

  // Makes a factory that the caller has to release. It checks with EXPECT because ASSERT cannot be
  // used in a function that returns a value, so a failure is reported and a null pointer can come
  // back.
  IClassFactory* Factory() const {
    void* pv = nullptr;
    EXPECT_EQ(Lib().GetClassObject(Clsid(), IID_IClassFactory, &pv), S_OK);
    return static_cast<IClassFactory*>(pv);
  }
};

TEST_P(ComFrameTest, TheClassIdentifierIsTestedFirst) {
  void* pv = kPoisonPointer;
  EXPECT_EQ(Lib().GetClassObject(*GetParam().pOtherClsid, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(pv, kPoisonPointer);
  EXPECT_EQ(Lib().GetClassObject(*GetParam().pOtherClsid, IID_IClassFactory, nullptr), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(Lib().GetClassObject(Clsid(), IID_IClassFactory, nullptr), E_INVALIDARG);
}

TEST_P(ComFrameTest, ClassObjectOffersTheFactoryAndIUnknownButNotTheServiceInterface) {
  for (const IID* piid : {&IID_IClassFactory, &IID_IUnknown}) {
    void* pv = nullptr;
    EXPECT_EQ(Lib().GetClassObject(Clsid(), *piid, &pv), S_OK);
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ(static_cast<IUnknown*>(pv)->Release(), 0u);
  }
  void* pv = kPoisonPointer;
  EXPECT_EQ(Lib().GetClassObject(Clsid(), Iid(), &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
}

TEST_P(ComFrameTest, EachClassObjectCallMakesANewFactory) {
  IClassFactory* a = Factory();
  IClassFactory* b = Factory();
  // Both factories are alive at this point. If the first had been released earlier, the second
  // could have been given the same address.
  EXPECT_NE(a, b);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_P(ComFrameTest, CreateInstanceTestsTheAddressBeforeTheOuterObject) {
  IClassFactory* pFactory = Factory();
  IUnknown* pOuter = reinterpret_cast<IUnknown*>(pFactory);  // any non-null outer object
  EXPECT_EQ(pFactory->CreateInstance(nullptr, Iid(), nullptr), E_INVALIDARG);
  EXPECT_EQ(pFactory->CreateInstance(pOuter, Iid(), nullptr), E_INVALIDARG);
  // An outer object asks for IID_IUnknown, as real aggregation does, or for
  // any other interface: each is refused the same way.
  struct Ask {
    const char* name;
    REFIID iid;
  };
  const Ask asks[] = {
      {"IID_IUnknown", IID_IUnknown}, {"the service interface", Iid()}, {"IID_IClassFactory", IID_IClassFactory}};
  for (const Ask& ask : asks) {
    SCOPED_TRACE(ask.name);
    void* pv = kPoisonPointer;
    EXPECT_EQ(pFactory->CreateInstance(pOuter, ask.iid, &pv), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(pv, kPoisonPointer);
    EXPECT_EQ(Lib().CanUnloadNow(), S_OK) << "an aggregation request made an object";
  }
  pFactory->Release();
}

TEST_P(ComFrameTest, ARefusedInterfaceStoresNullAndDestroysTheNewObject) {
  IClassFactory* pFactory = Factory();
  void* pv = kPoisonPointer;
  EXPECT_EQ(pFactory->CreateInstance(nullptr, IID_IClassFactory, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK);
  pFactory->Release();
}

TEST_P(ComFrameTest, ReferenceCountsAndObjectIdentity) {
  IClassFactory* pFactory = Factory();
  void* pv = nullptr;
  ASSERT_EQ(pFactory->CreateInstance(nullptr, Iid(), &pv), S_OK);
  pFactory->Release();
  auto* pObject = static_cast<IUnknown*>(pv);
  EXPECT_EQ(pObject->AddRef(), 2u);
  EXPECT_EQ(pObject->Release(), 1u);

  void* pUnknown = nullptr;
  void* pService = nullptr;
  EXPECT_EQ(pObject->QueryInterface(IID_IUnknown, &pUnknown), S_OK);
  EXPECT_EQ(pObject->QueryInterface(Iid(), &pService), S_OK);
  EXPECT_EQ(pUnknown, pv);
  EXPECT_EQ(pService, pv);
  EXPECT_EQ(pObject->Release(), 2u);
  EXPECT_EQ(pObject->Release(), 1u);

  void* pRefused = kPoisonPointer;
  EXPECT_EQ(pObject->QueryInterface(IID_IClassFactory, &pRefused), E_NOINTERFACE);
  EXPECT_EQ(pRefused, nullptr);
  EXPECT_EQ(pObject->QueryInterface(Iid(), nullptr), E_INVALIDARG);

  EXPECT_EQ(Lib().CanUnloadNow(), S_FALSE) << "a live object must keep the library";
  EXPECT_EQ(pObject->Release(), 0u);
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK);
}

TEST_P(ComFrameTest, EveryCreateInstanceMakesAnIndependentObject) {
  IClassFactory* pFactory = Factory();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(pFactory->CreateInstance(nullptr, Iid(), &a), S_OK);
  ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, &b), S_OK);
  EXPECT_NE(a, b);
  pFactory->Release();
  EXPECT_EQ(static_cast<IUnknown*>(a)->Release(), 0u);
  // One object is gone and the other still counts, so the library has to stay until the last one
  // is released.
  EXPECT_EQ(Lib().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(static_cast<IUnknown*>(b)->Release(), 0u);
}

// The lock count is followed step by step: 1 after the lock, 0 after the unlock, -1 after the
// extra unlock and 0 again after the last lock. Only 0 lets the library go, so the test for it has
// to be equality and not "greater than zero".
TEST_P(ComFrameTest, LocksKeepTheLibraryAFactoryAloneDoesNot) {
  IClassFactory* pFactory = Factory();
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK) << "a factory alone must not keep the library";
  EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
  EXPECT_EQ(Lib().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK);
  // An unlock without a lock takes the count to -1, which also keeps the
  // library until a later lock brings it back to 0.
  EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
  EXPECT_EQ(Lib().CanUnloadNow(), S_FALSE);
  // Any value but zero is a lock, so 2 counts up by one just as TRUE does.
  EXPECT_EQ(pFactory->LockServer(2), S_OK);
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK);
  pFactory->Release();
}

TEST_P(ComFrameTest, RegistrationDoesNothingAndSucceeds) {
  EXPECT_EQ(Lib().RegisterServer(), S_OK);
  EXPECT_EQ(Lib().UnregisterServer(), S_OK);
}

TEST_P(ComFrameTest, FailedAllocationsLeaveThePointerAndTheCountersAlone) {
  void* pv = kPoisonPointer;
  g_failNothrowNew = 1;
  EXPECT_EQ(Lib().GetClassObject(Clsid(), IID_IClassFactory, &pv), E_OUTOFMEMORY);
  EXPECT_EQ(pv, kPoisonPointer);

  IClassFactory* pFactory = Factory();
  g_failNothrowNew = 1;
  EXPECT_EQ(pFactory->CreateInstance(nullptr, Iid(), &pv), E_OUTOFMEMORY);
  g_failNothrowNew = 0;
  EXPECT_EQ(pv, kPoisonPointer);
  EXPECT_EQ(Lib().CanUnloadNow(), S_OK);
  pFactory->Release();
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Deliverables, ComFrameTest, ::testing::ValuesIn(kDeliverables),
                         [](const ::testing::TestParamInfo<Deliverable>& p) { return p.param.name; });

// The two libraries keep their own counters: an object of one does not keep
// the other.
TEST_F(ServerTest, TheTwoLibrariesKeepSeparateCounters) {
  // The smart pointer gives the object back at the end of the test, which brings the QuillonLink
  // count to 0 again for the tests that follow.
  ComPtr<IUnknown> object(ServerLibrary::QuillonLink().Create(CLSID_QuillonLink, IID_IQuillonLink));
  ASSERT_TRUE(object);
  EXPECT_EQ(ServerLibrary::QuillonLink().CanUnloadNow(), S_FALSE);
  EXPECT_EQ(ServerLibrary::Hivegate().CanUnloadNow(), S_OK);
}

}  // namespace
