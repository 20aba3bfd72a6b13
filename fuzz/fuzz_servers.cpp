// libFuzzer target: both servers' methods called in a fuzzed order with
// fuzzed arguments, on fake drivers whose answers (success or failure, and
// every output byte) come from the input, with fuzzed platform faults. After
// each input nothing may be left open or misused, and the sanitizers watch
// every read and write.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ceplatform_test.h"
#include "comhost.h"
#include "hivegate.h"
#include "quillonlink.h"
#include "zvdriver.h"

namespace {

// Points at the provider on the stack of the input now running, and is null between inputs. The
// driver and Text draw from it in call order, so adding or moving a draw changes what every later
// byte of a saved input means.
FuzzedDataProvider* g_data = nullptr;
// True lets the driver set the key event during registration itself. Code that turns it off must
// have a stop pending before it waits, and must turn it back on.
bool g_signalOnRegister = true;

// One fake for all four devices; its own platform calls are exempt from the
// fuzzed faults, so a wait always has its signal or its stop.
class FuzzDriver final : public ceplat::StreamDriver {
 public:
  ULONG_PTR Open(DWORD, DWORD, DWORD, DWORD) override {
    // One value in 16 fails the open. Once the input is used up the provider returns the range's
    // minimum, 0, so each later open fails.
    if (g_data->ConsumeIntegralInRange<int>(0, 15) == 0) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return 0;
    }
    // Zero means failure, so any other value serves as the context; the fake keeps no state per
    // open.
    return 1;
  }
  BOOL IOControl(ULONG_PTR, DWORD dwCode, const BYTE* pIn, DWORD dwLenIn, BYTE* pOut, DWORD dwLenOut,
                 DWORD* pdwActual) override {
    // This comes before the failure draw below, so the event may be set even though the
    // registration then reports failure.
    if (dwCode == IOCTL_KEYPAD_NOTIFY_ENABLE && pIn != nullptr && dwLenIn >= sizeof(KEY_NOTIFY_INFO) &&
        g_signalOnRegister) {
      ceplat::FaultExemption exempt;
      KEY_NOTIFY_INFO info;
      memcpy(&info, pIn, sizeof(info));
      EventModify(Field32ToHandle(info.hGetFromKeyEvent), EVENT_SET);
    }
    if (g_data->ConsumeIntegralInRange<int>(0, 7) == 0) {
      SetLastError(g_data->ConsumeIntegral<DWORD>());
      return FALSE;
    }
    if (pOut != nullptr) {
      // May return fewer bytes than asked when the input runs short; the rest of pOut then stays
      // as the caller left it.
      std::vector<BYTE> bytes = g_data->ConsumeBytes<BYTE>(dwLenOut);
      if (!bytes.empty()) memcpy(pOut, bytes.data(), bytes.size());
    }
    // Drawn independently of the copy above, so the reported count can exceed dwLenOut.
    if (pdwActual != nullptr) *pdwActual = g_data->ConsumeIntegral<DWORD>();
    return TRUE;
  }
  void Close(ULONG_PTR) override {}
};

comhost::ServerModule* g_quillon = nullptr;
comhost::ServerModule* g_hive = nullptr;

void Discard(void*, const WCHAR*, size_t) {}

// A text of fuzzed length and content, or null.
std::u16string Text(bool& isNull) {
  isNull = g_data->ConsumeIntegralInRange<int>(0, 9) == 0;
  // Length and content are drawn even for a null text. Up to 600 units goes well past the 260 of a
  // text buffer.
  size_t length = g_data->ConsumeIntegralInRange<size_t>(0, 600);
  std::u16string text;
  for (size_t i = 0; i < length && g_data->remaining_bytes() > 0; ++i) {
    WCHAR ch = g_data->ConsumeIntegral<uint16_t>();
    // A zero unit would end the text early for a callee that reads up to the terminator.
    text.push_back(ch == 0 ? u'x' : ch);
  }
  return text;
}

// Declares three locals, so TEXT_ARG(key) makes keyNull, keyText and key. The pointer borrows from
// keyText and is valid only in that scope, which is why the cases using it have braces.
#define TEXT_ARG(name)                          \
  bool name##Null;                              \
  std::u16string name##Text = Text(name##Null); \
  const WCHAR* name = name##Null ? nullptr : name##Text.c_str()

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_servers: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_quillon = new comhost::ServerModule;
  g_hive = new comhost::ServerModule;
  std::string error;
  if (!g_quillon->Load(QUILLONLINK_LIBRARY, error) || !g_hive->Load(HIVEGATE_LIBRARY, error)) Fail(error.c_str());
  auto driver = std::make_shared<FuzzDriver>();
  for (const char16_t* name : {ZVU_DEVICE_NAME, KBD_DEVICE_NAME, ZVR_DEVICE_NAME, ZVV_DEVICE_NAME})
    ceplat::RegisterStreamDriver(name, driver);
  ceplat::SetDebugSink(Discard, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  g_data = &provider;
  // Taken before the objects exist, so that the comparison at the end covers their creation and
  // release too.
  ceplat::VerifierCounts before = ceplat::GetVerifierCounts();
  auto* link = static_cast<IQuillonLink*>(g_quillon->Create(CLSID_QuillonLink, IID_IQuillonLink));
  auto* gate = static_cast<IHivegate*>(g_hive->Create(CLSID_Hivegate, IID_IHivegate));
  if (link == nullptr || gate == nullptr) Fail("the servers could not be created");
  LONG dummy = 0;

  for (int step = 0; step < 24 && provider.remaining_bytes() > 0; ++step) {
    if (provider.ConsumeIntegralInRange<int>(0, 5) == 0) {
      static const char* const kFunctions[] = {"CreateFileW", "DeviceIoControl",        "CreateEventW",
                                               "EventModify", "WaitForMultipleObjects", "*"};
      ceplat::FailCall(provider.PickValueInArray(kFunctions), provider.ConsumeIntegral<DWORD>(), 1,
                       provider.ConsumeIntegralInRange<unsigned>(0, 6));
    }
    DWORD a = 0xDEADBEEF, b = 0xDEADBEEF;
    WCHAR buffer[HG_TEXT_CCH + 1];
    // The extra unit lies inside the array, where AddressSanitizer would not notice a write one
    // past the 260; the mark shows it.
    buffer[HG_TEXT_CCH] = u'#';
    bool nullA = provider.ConsumeBool(), nullB = provider.ConsumeBool();
    DWORD* pa = nullA ? nullptr : &a;
    DWORD* pb = nullB ? nullptr : &b;
    DWORD n1 = provider.ConsumeIntegral<DWORD>(), n2 = provider.ConsumeIntegral<DWORD>();
    // 18 falls to the default, and 8 to 11 share one body, so the registry calls come up four
    // times as often as any other case.
    switch (provider.ConsumeIntegralInRange<int>(0, 18)) {
      case 0: link->GetSensor(n1, pa, pb); break;
      case 1: link->SetSensor(n1, n2, pa); break;
      case 2: link->StartEvent(pa); break;
      case 3: link->EndEvent(pa); break;
      case 4: {
        // The wait returns: the keypad signals at registration, or a stop
        // is pending, or the slot is empty.
        bool stop = provider.ConsumeBool();
        if (stop) link->EndEvent(&a);
        g_signalOnRegister = !stop;
        link->WaitEvent_QWERTY(pa, pb);
        g_signalOnRegister = true;
        break;
      }
      case 5: {
        DEVICE_INFO info;
        link->IOCTL_RegRead_DeviceInfo(pa, nullB ? nullptr : &info);
        break;
      }
      case 6: link->IOCTL_RegRead_QWERTYSlide(pa, pb); break;
      case 7: {
        TEXT_ARG(text);
        link->DebugOutput(text);
        break;
      }
      case 8:
      case 9:
      case 10:
      case 11: {
        TEXT_ARG(key);
        TEXT_ARG(name);
        TEXT_ARG(value);
        // Small roots come from the range; half the time an arbitrary 32-bit number replaces them.
        DWORD root = provider.ConsumeIntegralInRange<DWORD>(0, 5);
        if (provider.ConsumeBool()) root = n1;
        gate->RegistryGetDword(root, key, name, pa, pb);
        gate->RegistrySetDword(root, key, name, n2, pb);
        gate->RegistryGetString(root, key, name, nullA ? nullptr : buffer, pb);
        gate->RegistrySetString(root, key, name, value, pb);
        break;
      }
      case 12: gate->Initialize(nullA ? nullptr : &dummy); break;
      case 13: gate->Uninitialize(nullA ? nullptr : &dummy); break;
      case 14: gate->QueryDriverDword(pa); break;
      case 15: {
        TEXT_ARG(key);
        gate->GetVersionInfo(key, nullA ? nullptr : buffer, pb);
        break;
      }
      case 16: {
        TEXT_ARG(app);
        gate->IsAPNeedUpdate(app, pa);
        break;
      }
      case 17: {
        TEXT_ARG(app);
        gate->LaunchAP(app, pa);
        break;
      }
      default: {
        void* pv = nullptr;
        link->QueryInterface(IID_IHivegate, &pv);
        if (pv != nullptr) Fail("QuillonLink answered for IHivegate");
        break;
      }
    }
    if (buffer[HG_TEXT_CCH] != u'#') Fail("a method wrote past a 260-unit buffer");
    // A fault that was not used up must not reach the next step or the clean-up below.
    ceplat::ClearFaults();
  }

  // Back to a clean state: the monitoring period ended, the count at 0.
  DWORD dwError, dwSlide;
  link->EndEvent(&dwError);
  g_signalOnRegister = false;
  // The driver gives no signal here, so the wait relies on the stop from EndEvent; in the other
  // order it could block.
  link->WaitEvent_QWERTY(&dwError, &dwSlide);
  g_signalOnRegister = true;
  LONG count = 0;
  // Initialize is called to learn the count. Left at 2 by the steps, it becomes 3, the first loop
  // brings it to 1, and the last Uninitialize to 0.
  gate->Initialize(&count);
  while (count > 1) gate->Uninitialize(&count);
  while (count < 1) gate->Initialize(&count);
  gate->Uninitialize(&count);
  // Both objects must be gone before the libraries are asked whether they can unload.
  if (link->Release() != 0 || gate->Release() != 0) Fail("an object kept a reference");
  if (g_quillon->CanUnloadNow() != S_OK || g_hive->CanUnloadNow() != S_OK) Fail("a library cannot unload");
  ceplat::VerifierCounts after = ceplat::GetVerifierCounts();
  if (after.OpenHandles() != before.OpenHandles()) Fail("a handle leaked");
  if (after.Violations() != before.Violations()) Fail("a handle or critical section was misused");
  // The provider goes out of scope on return, so the pointer would dangle.
  g_data = nullptr;
  return 0;
}
