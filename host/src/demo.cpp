// "handset demo": a whole session of both servers on the default profile,
// printed call by call.
#include <iostream>

#include "handset.h"
#include "monitor.h"
#include "session.h"

namespace host {

namespace {

void Section(const std::string& title) { std::cout << "\n== " << title << " ==\n" << std::endl; }
void Say(const std::string& text) { std::cout << "handset: " << text << std::endl; }

}  // namespace

int RunDemo(Session& session) {
  std::string error;
  if (!session.LoadServers(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  bool ok = true;
  {
    comhost::ComPtr<IQuillonLink> link(session.CreateQuillonLink());
    comhost::ComPtr<IHivegate> gate(session.CreateHivegate());
    if (!link || !gate) {
      std::cerr << "handset: the servers could not be created" << std::endl;
      return 1;
    }
    std::cout << "A session of QuillonLink and Hivegate on the simulated handset (default profile)." << std::endl;

    Section("QuillonLink: sensors");
    auto getSensor = [&] {
      PrintCall("IQuillonLink::GetSensor(dwSensorType=1)", [&](std::vector<Output>& out) {
        DWORD dwEnable = 0, dwResult = 0;
        HRESULT hr = link->GetSensor(1, &dwEnable, &dwResult);
        out = {{"*pEnable", Dword(dwEnable)}, {"*pResult", Dword(dwResult)}};
        return hr;
      });
    };
    getSensor();
    PrintCall("IQuillonLink::SetSensor(dwSensorType=1, dwEnable=1)", [&](std::vector<Output>& out) {
      DWORD dwResult = 0;
      HRESULT hr = link->SetSensor(1, 1, &dwResult);
      out = {{"*pResult", Dword(dwResult)}};
      return hr;
    });
    getSensor();

    Section("QuillonLink: device information");
    auto deviceInfo = [&] {
      PrintCall("IQuillonLink::IOCTL_RegRead_DeviceInfo()", [&](std::vector<Output>& out) {
        DWORD dwError = 0;
        DEVICE_INFO info = {0, 0, 0, 0};
        HRESULT hr = link->IOCTL_RegRead_DeviceInfo(&dwError, &info);
        out = {{"*pError", Dword(dwError)},
               {"pInfo->dwDeviceType", Dword(info.dwDeviceType)},
               {"pInfo->dwCustomerType", Dword(info.dwCustomerType)},
               {"pInfo->dwHasKeyboard", Dword(info.dwHasKeyboard)},
               {"pInfo->dwHasDualSpeaker", Dword(info.dwHasDualSpeaker)}};
        return hr;
      });
    };
    auto slideValue = [&] {
      PrintCall("IQuillonLink::IOCTL_RegRead_QWERTYSlide()", [&](std::vector<Output>& out) {
        DWORD dwError = 0, dwValue = 0;
        HRESULT hr = link->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
        out = {{"*pError", Dword(dwError)}, {"*pValue", Dword(dwValue)}};
        return hr;
      });
    };
    deviceInfo();
    slideValue();
    const WCHAR* text = u"Hello from the demo: 100% text, so %s and %d stay as they are";
    PrintCall("IQuillonLink::DebugOutput(pszText=" + Text(text) + ")",
              [&](std::vector<Output>&) { return link->DebugOutput(text); });

    Section("QuillonLink: the keyboard monitor");
    PrintCall("IQuillonLink::StartEvent()", [&](std::vector<Output>& out) {
      DWORD dwError = 0;
      HRESULT hr = link->StartEvent(&dwError);
      out = {{"*pError", Dword(dwError)}};
      return hr;
    });
    Monitor monitor(link.Get());
    monitor.Start();
    for (bool out : {true, false}) {
      Say(std::string("the keyboard slides ") + (out ? "out" : "in"));
      DWORD dwSlideOut = 0;
      bool seen = monitor.Slide(out, dwSlideOut);
      if (!seen || dwSlideOut != (out ? 1u : 0u)) {
        Say("the monitor did not see the slide");
        ok = false;
      } else {
        Say(std::string("the monitor saw the keyboard ") + (dwSlideOut ? "out" : "in"));
      }
      slideValue();
    }
    monitor.Stop();

    Section("Hivegate: registry values");
    PrintCall("IHivegate::RegistryGetDword(HKLM, \"Software\\Zorvane\\APP_CUST\", \"DeviceType\") before Initialize",
              [&](std::vector<Output>& out) {
                DWORD dwValue = 0, dwResult = 0;
                HRESULT hr = gate->RegistryGetDword(2, u"Software\\Zorvane\\APP_CUST", u"DeviceType", &dwValue, &dwResult);
                out = {{"*pValue", Dword(dwValue)}, {"*pResult", Dword(dwResult)}};
                return hr;
              });
    auto count = [&](bool init) {
      PrintCall(init ? "IHivegate::Initialize()" : "IHivegate::Uninitialize()", [&](std::vector<Output>& out) {
        LONG c = 0;
        HRESULT hr = init ? gate->Initialize(&c) : gate->Uninitialize(&c);
        out = {{"*pCount", std::to_string(c)}};
        return hr;
      });
    };
    count(true);
    auto getDword = [&](DWORD root, const char* rootName, const WCHAR* key, const WCHAR* name) {
      PrintCall(std::string("IHivegate::RegistryGetDword(") + rootName + ", " + Text(key) + ", " + Text(name) + ")",
                [&](std::vector<Output>& out) {
                  DWORD dwValue = 0, dwResult = 0;
                  HRESULT hr = gate->RegistryGetDword(root, key, name, &dwValue, &dwResult);
                  out = {{"*pValue", Dword(dwValue)}, {"*pResult", Dword(dwResult)}};
                  return hr;
                });
    };
    getDword(2, "HKLM", u"Software\\Zorvane\\APP_CUST", u"DeviceType");
    PrintCall("IHivegate::RegistrySetString(HKCU, \"Software\\Demo\", \"Greeting\", \"Hello, handset\")",
              [&](std::vector<Output>& out) {
                DWORD dwResult = 0;
                HRESULT hr = gate->RegistrySetString(1, u"Software\\Demo", u"Greeting", u"Hello, handset", &dwResult);
                out = {{"*pResult", Dword(dwResult)}};
                return hr;
              });
    PrintCall("IHivegate::RegistryGetString(HKCU, \"Software\\Demo\", \"Greeting\")", [&](std::vector<Output>& out) {
      WCHAR szValue[HG_TEXT_CCH] = {0};
      DWORD dwResult = 0;
      HRESULT hr = gate->RegistryGetString(1, u"Software\\Demo", u"Greeting", szValue, &dwResult);
      out = {{"pszValue", Text(szValue)}, {"*pResult", Dword(dwResult)}};
      return hr;
    });
    PrintCall("IHivegate::RegistrySetDword(HKCU, \"Software\\Demo\", \"Counter\", 42)", [&](std::vector<Output>& out) {
      DWORD dwResult = 0;
      HRESULT hr = gate->RegistrySetDword(1, u"Software\\Demo", u"Counter", 42, &dwResult);
      out = {{"*pResult", Dword(dwResult)}};
      return hr;
    });
    getDword(1, "HKCU", u"Software\\Demo", u"Counter");
    getDword(1, "HKCU", u"Software\\Demo", u"Missing");

    Section("Hivegate: versions and applications");
    PrintCall("IHivegate::QueryDriverDword()", [&](std::vector<Output>& out) {
      DWORD dwValue = 0;
      HRESULT hr = gate->QueryDriverDword(&dwValue);
      out = {{"*pValue", Dword(dwValue)}};
      return hr;
    });
    auto version = [&](const WCHAR* key) {
      PrintCall("IHivegate::GetVersionInfo(" + Text(key) + ")", [&](std::vector<Output>& out) {
        WCHAR szData[HG_TEXT_CCH] = {0};
        DWORD dwResult = 0;
        HRESULT hr = gate->GetVersionInfo(key, szData, &dwResult);
        out = {{"pszData", Text(szData)}, {"*pResult", Dword(dwResult)}};
        return hr;
      });
    };
    version(u"Radio");
    Say("the version driver \\ZVV0: is taken away");
    handset_remove_device("\\ZVV0:");
    version(u"Radio");
    handset_restore_device("\\ZVV0:");
    Say("the version driver \\ZVV0: is back");
    for (const WCHAR* app : {u"Maps", u"Solitaire"}) {
      PrintCall("IHivegate::IsAPNeedUpdate(" + Text(app) + ")", [&](std::vector<Output>& out) {
        DWORD dwExist = 0;
        HRESULT hr = gate->IsAPNeedUpdate(app, &dwExist);
        out = {{"*pExist", Dword(dwExist)}};
        return hr;
      });
      PrintCall("IHivegate::LaunchAP(" + Text(app) + ")", [&](std::vector<Output>& out) {
        DWORD dwResult = 0;
        HRESULT hr = gate->LaunchAP(app, &dwResult);
        out = {{"*pResult", Dword(dwResult)}};
        return hr;
      });
    }
    Say("Maps was launched " + std::to_string(handset_launch_count("Maps")) + " time(s)");
    count(false);
  }

  Section("End of the session");
  HRESULT qlUnload = session.QuillonLinkModule().CanUnloadNow();
  HRESULT hgUnload = session.HivegateModule().CanUnloadNow();
  std::cout << "QuillonLink DllCanUnloadNow -> " << comhost::HresultName(qlUnload) << "\n"
            << "Hivegate DllCanUnloadNow -> " << comhost::HresultName(hgUnload) << std::endl;
  session.Stop();
  ceplat::VerifierCounts counts = ceplat::GetVerifierCounts();
  std::cout << "verifier: " << counts.OpenHandles() << " handle(s) open, " << counts.Violations()
            << " misuse(s) (double closes, closed or invalid handles, critical sections)" << std::endl;
  ok = ok && qlUnload == S_OK && hgUnload == S_OK && counts.OpenHandles() == 0 && counts.Violations() == 0;
  std::cout << (ok ? "\nThe session ended cleanly." : "\nThe session did NOT end cleanly.") << std::endl;
  return ok ? 0 : 1;
}

}  // namespace host
