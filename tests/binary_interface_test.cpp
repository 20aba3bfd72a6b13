// What a host compiled elsewhere relies on, pinned from the published values
// themselves and not from the servers' headers: the class and interface
// identifiers of both deliverables, compared over all 16 bytes, and the
// position of every method in each interface's table, called by slot number.
#include <cstring>

#include "test_support.h"

using namespace testsupport;

namespace {

// The published identifiers, written out here on purpose.
const CLSID kClsidQuillonLink = {0x786AF457, 0x1202, 0x47CF, {0xA1, 0x1E, 0xC5, 0x45, 0xA3, 0x3D, 0x11, 0xE0}};
// These repeat the values in quillonlink.h by hand. If they came from that header, a changed
// identifier would alter both sides of the comparison and the test would still pass, while hosts
// already built with the old value would fail.
const IID kIidQuillonLink = {0xFBBC9FC0, 0xE586, 0x4926, {0xA1, 0xE0, 0x90, 0xE6, 0x5D, 0x07, 0x7C, 0x65}};
const CLSID kClsidHivegate = {0x020CF84D, 0x5946, 0x4C9B, {0xA0, 0x66, 0x8C, 0x9E, 0xC3, 0x48, 0xDE, 0xDD}};
const IID kIidHivegate = {0xBB2013C7, 0xA917, 0x4D43, {0xB9, 0x18, 0x62, 0xCD, 0x65, 0x95, 0x21, 0xEE}};
const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The identifier with one of its 16 bytes changed.
GUID WithByteChanged(const GUID& id, size_t index) {
  GUID changed = id;
  // The top bit is flipped because the IUnknown and IClassFactory identifiers differ only in the
  // lowest bit of their first field, 0 against 1. Flipping that bit would turn one into the other,
  // and the servers would rightly accept it; flipping the top bit of the same byte gives 0x80 or
  // 0x81, which matches neither.
  reinterpret_cast<unsigned char*>(&changed)[index] ^= 0x80;  // never another of the identifiers here
  return changed;
}

// One row per deliverable. The library is held as a function pointer, so it is fetched when a test
// calls it and not while the static table is being initialised.
struct Server {
  const char* name;
  const ServerLibrary& (*library)();
  const CLSID* pclsid;
  const IID* piid;
};

const Server kServers[] = {
    {"QuillonLink", &ServerLibrary::QuillonLink, &kClsidQuillonLink, &kIidQuillonLink},
    {"Hivegate", &ServerLibrary::Hivegate, &kClsidHivegate, &kIidHivegate},
};

// Per server, six altered identifiers are refused for each of 16 byte positions, 96 refusals in
// all. The factory and the object each hold one reference throughout; every extra one gained by a
// successful query is released at once, so that the final counts can be checked against 0.
TEST_F(ServerTest, EachServerAnswersToItsPublishedIdentifiersAndToNoIdentifierOneByteAway) {
  for (const Server& server : kServers) {
    SCOPED_TRACE(server.name);
    const ServerLibrary& lib = server.library();
    void* pv = nullptr;
    ASSERT_EQ(lib.GetClassObject(*server.pclsid, kIidClassFactory, &pv), S_OK);
    auto* factory = static_cast<IClassFactory*>(pv);
    void* pObject = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, *server.piid, &pObject), S_OK);
    auto* object = static_cast<IUnknown*>(pObject);
    void* pUnknown = nullptr;
    EXPECT_EQ(object->QueryInterface(kIidUnknown, &pUnknown), S_OK);
    // Asking for IUnknown must give back the very pointer CreateInstance returned, since COM
    // identity is decided by comparing IUnknown pointers.
    EXPECT_EQ(pUnknown, pObject);
    static_cast<IUnknown*>(pUnknown)->Release();
    EXPECT_EQ(lib.GetClassObject(*server.pclsid, kIidUnknown, &pUnknown), S_OK);
    static_cast<IUnknown*>(pUnknown)->Release();

    for (size_t i = 0; i < sizeof(GUID); ++i) {
      SCOPED_TRACE("byte " + std::to_string(i));
      // Seeded with a non-null pointer so that any write would show. For an unknown class the
      // out-pointer must stay as it was, unlike the interface refusals below, which must set
      // theirs to null.
      void* untouched = factory;
      EXPECT_EQ(lib.GetClassObject(WithByteChanged(*server.pclsid, i), kIidClassFactory, &untouched),
                CLASS_E_CLASSNOTAVAILABLE);
      EXPECT_EQ(untouched, factory);
      for (const IID& iid : {*server.piid, kIidUnknown}) {
        // The seed is non-null here too, so finding null afterwards proves that the refusing call
        // cleared the pointer and did not merely leave it alone.
        void* refused = factory;
        EXPECT_EQ(object->QueryInterface(WithByteChanged(iid, i), &refused), E_NOINTERFACE);
        EXPECT_EQ(refused, nullptr);
      }
      for (const IID& iid : {kIidClassFactory, kIidUnknown}) {
        void* refused = factory;
        EXPECT_EQ(factory->QueryInterface(WithByteChanged(iid, i), &refused), E_NOINTERFACE);
        EXPECT_EQ(refused, nullptr);
      }
      void* refused = factory;
      EXPECT_EQ(factory->CreateInstance(nullptr, WithByteChanged(*server.piid, i), &refused), E_NOINTERFACE);
      EXPECT_EQ(refused, nullptr);
    }
    // A count of 0 also shows that none of the refused queries above took a reference. The object
    // goes first, then the factory that made it.
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(factory->Release(), 0u);
  }
}

// The function in a slot of an object's table, as a host compiled without the
// servers' headers reaches it.
template <class Fn>
Fn Slot(void* object, int slot) {
  // An interface pointer addresses a word that holds the table's address, hence the double
  // indirection. Slots 0 to 2 are IUnknown's, so an interface's own methods start at 3. The cast
  // is unchecked: Fn must match the slot's real signature, with the object passed explicitly as
  // the first argument.
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slot]);
}

// What a slot's method did, told by the first thing it left in the event
// log: a request's code (with the record's type word for the registry
// driver's records) or a debug line with its trace prefix cut off.
std::string FirstSign() {
  // The log is walked in order and the first request or line decides the result; records of other
  // kinds are passed over.
  for (const Record& r : EventLog::Get().Records()) {
    if (r.kind == Record::Kind::Request) {
      std::string sign = r.Render();
      // Without the type word, the number and text variants of a registry method would give the
      // same sign, because they send the same request code with the same record size.
      if (r.outputLength == 1576) sign += " type=" + std::to_string(WordAt(r.outputBefore, 1044));
      return sign;
    }
    if (r.kind == Record::Kind::Line) {
      // Only a line that starts with "[K]" and contains "] " is trimmed; QuillonLink's lines come
      // back whole. For "[K] ab" plus CR LF, 8 characters, the mark is found at 2, so the text
      // starts at 4 and its length is 8 - 2 - 4 = 2, which leaves "ab".
      size_t text = r.text.find("] ");
      if (r.text.rfind("[K]", 0) != 0 || text == std::string::npos) return r.text;
      return r.text.substr(text + 2, r.text.size() - text - 4);  // without CR LF
    }
  }
  return "nothing";
}

using Ul = ULONG(STDMETHODCALLTYPE*)(void*);
using HrP = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*);
using HrPP = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*, DWORD*);
using HrText = HRESULT(STDMETHODCALLTYPE*)(void*, const WCHAR*);
using HrTextP = HRESULT(STDMETHODCALLTYPE*)(void*, const WCHAR*, DWORD*);
using HrLong = HRESULT(STDMETHODCALLTYPE*)(void*, LONG*);

// Each row casts the slot to its own signature inside call, so rows with different argument lists
// can share one loop.
struct SlotRow {
  int slot;
  const char* method;
  std::function<void(void* object, int slot)> call;
  std::string sign;
};

TEST_F(ServerTest, EveryQuillonLinkMethodSitsInItsPublishedSlot) {
  // No device is there, so each method stops at its first open.
  void* link = ServerLibrary::QuillonLink().Create(kClsidQuillonLink, kIidQuillonLink);
  ASSERT_NE(link, nullptr);
  DWORD a = 0, b = 0, c = 0;
  // Four words, 16 bytes, stand in for DEVICE_INFO, whose header is deliberately not used here.
  DWORD info[4] = {0, 0, 0, 0};
  const SlotRow rows[] = {
      {3, "GetSensor",
       [&](void* o, int s) { Slot<HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, DWORD*, DWORD*)>(o, s)(o, 1, &a, &b); },
       "[QL][COM_Sensor]Failed to CreateFile-Get"},
      {4, "SetSensor",
       [&](void* o, int s) { Slot<HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, DWORD, DWORD*)>(o, s)(o, 1, 1, &b); },
       "[QL][COM_Sensor]Failed to CreateFile-Set"},
      {5, "WaitEvent_QWERTY", [&](void* o, int s) { Slot<HrPP>(o, s)(o, &a, &b); },
       "[Quillon]: WaitEvent_QWERTY() [+++]"},
      {6, "StartEvent", [&](void* o, int s) { Slot<HrP>(o, s)(o, &c); }, "[Quillon]: StartEvent() [+++]"},
      {7, "EndEvent", [&](void* o, int s) { Slot<HrP>(o, s)(o, &c); }, "[Quillon]: EndEvent() [+++]"},
      {8, "IOCTL_RegRead_DeviceInfo",
       [&](void* o, int s) { Slot<HRESULT(STDMETHODCALLTYPE*)(void*, DWORD*, DWORD*)>(o, s)(o, &a, info); },
       "[Quillon]: IOCTL_RegRead_DeviceInfo() [+++]"},
      {9, "IOCTL_RegRead_QWERTYSlide", [&](void* o, int s) { Slot<HrPP>(o, s)(o, &a, &b); },
       "[Quillon]: IOCTL_RegRead_QWERTYSlide() [+++]"},
      {10, "DebugOutput", [&](void* o, int s) { Slot<HrText>(o, s)(o, u"slot ten"); }, "slot ten"},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.method);
    // Cleared before each call, or FirstSign would report what an earlier row had logged.
    EventLog::Get().Clear();
    row.call(link, row.slot);
    EXPECT_EQ(FirstSign(), row.sign);
  }
  // StartEvent and EndEvent left a stop pending: the next wait consumes it
  // (it fails at the keypad, which is not there) and empties the slot.
  Slot<HrPP>(link, 5)(link, &a, &b);
  void* pUnknown = nullptr;
  EXPECT_EQ(Slot<HRESULT(STDMETHODCALLTYPE*)(void*, const IID&, void**)>(link, 0)(link, kIidUnknown, &pUnknown), S_OK);
  EXPECT_EQ(pUnknown, link);
  // Create left one reference and the query added a second, so AddRef returns 3 and the three
  // releases count down to 0. The object must not be used after the last one.
  EXPECT_EQ(Slot<Ul>(link, 1)(link), 3u);
  EXPECT_EQ(Slot<Ul>(link, 2)(link), 2u);
  EXPECT_EQ(Slot<Ul>(link, 2)(link), 1u);
  EXPECT_EQ(Slot<Ul>(link, 2)(link), 0u);
}

TEST_F(ServerTest, EveryHivegateMethodSitsInItsPublishedSlot) {
  // Here the devices exist and accept every request, so the registry methods get as far as sending
  // one, and its code identifies the slot.
  AddDevice("\\ZVR0:")->AcceptAll();
  AddDevice("\\ZVV0:")->AcceptAll();
  void* gate = ServerLibrary::Hivegate().Create(kClsidHivegate, kIidHivegate);
  ASSERT_NE(gate, nullptr);
  // Neither 1 nor 0, the values expected later, so a method that failed to write the count would
  // be noticed.
  LONG count = -1;
  DWORD a = 0, b = 0;
  WCHAR text[260] = u"";
  using RegGetDword = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, const WCHAR*, const WCHAR*, DWORD*, DWORD*);
  using RegSetDword = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, const WCHAR*, const WCHAR*, DWORD, DWORD*);
  using RegGetString = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, const WCHAR*, const WCHAR*, WCHAR*, DWORD*);
  using RegSetString = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD, const WCHAR*, const WCHAR*, const WCHAR*, DWORD*);
  const std::string kGet = "ioctl \\ZVR0: 0xC0200004 in=null out=1576";
  const std::string kSet = "ioctl \\ZVR0: 0xC0200008 in=null out=1576";
  // Slot 7 comes first: the registry methods need the count above 0.
  const SlotRow rows[] = {
      {7, "Initialize",
       [&](void* o, int s) {
         // Initialize logs nothing that FirstSign reports, so the count going to 1 is what proves
         // the right slot was called.
         Slot<HrLong>(o, s)(o, &count);
         EXPECT_EQ(count, 1);
       },
       "nothing"},
      {3, "RegistryGetDword", [&](void* o, int s) { Slot<RegGetDword>(o, s)(o, 2, u"k", u"v", &a, &b); },
       kGet + " type=0"},
      {4, "RegistrySetDword", [&](void* o, int s) { Slot<RegSetDword>(o, s)(o, 2, u"k", u"v", 5, &b); },
       kSet + " type=0"},
      {5, "RegistryGetString", [&](void* o, int s) { Slot<RegGetString>(o, s)(o, 2, u"k", u"v", text, &b); },
       kGet + " type=1"},
      {6, "RegistrySetString", [&](void* o, int s) { Slot<RegSetString>(o, s)(o, 2, u"k", u"v", u"t", &b); },
       kSet + " type=1"},
      {8, "Uninitialize",
       [&](void* o, int s) {
         // This takes the count back to 0, so the rows after it run uninitialised;
         // QueryDriverDword is still expected to send its request.
         Slot<HrLong>(o, s)(o, &count);
         EXPECT_EQ(count, 0);
       },
       "nothing"},
      {9, "QueryDriverDword", [&](void* o, int s) { Slot<HrP>(o, s)(o, &a); },
       "ioctl \\ZVR0: 0xC020000C in=null out=4"},
      {10, "GetVersionInfo",
       [&](void* o, int s) {
         Slot<HRESULT(STDMETHODCALLTYPE*)(void*, const WCHAR*, WCHAR*, DWORD*)>(o, s)(o, u"k", text, &b);
       },
       "++GetVersionInfo."},
      {11, "IsAPNeedUpdate", [&](void* o, int s) { Slot<HrTextP>(o, s)(o, u"app", &a); }, "++IsAPNeedUpdate."},
      {12, "LaunchAP", [&](void* o, int s) { Slot<HrTextP>(o, s)(o, u"app", &a); }, "++LaunchAP."},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.method);
    EventLog::Get().Clear();
    row.call(gate, row.slot);
    EXPECT_EQ(FirstSign(), row.sign);
  }
  void* pUnknown = nullptr;
  EXPECT_EQ(Slot<HRESULT(STDMETHODCALLTYPE*)(void*, const IID&, void**)>(gate, 0)(gate, kIidUnknown, &pUnknown), S_OK);
  EXPECT_EQ(pUnknown, gate);
  EXPECT_EQ(Slot<Ul>(gate, 1)(gate), 3u);
  EXPECT_EQ(Slot<Ul>(gate, 2)(gate), 2u);
  EXPECT_EQ(Slot<Ul>(gate, 2)(gate), 1u);
  EXPECT_EQ(Slot<Ul>(gate, 2)(gate), 0u);
}

}  // namespace
