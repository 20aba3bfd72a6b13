// "handset demo": a whole session of both servers on the default profile,
// printed call by call.
#include <iostream>

#include "handset.h"
#include "monitor.h"
#include "report.h"
#include "session.h"

namespace host {

namespace {

void Section(const std::string& title) { Report::Section(title); }
void Say(const std::string& text) { Report::Say(text); }

}  // namespace

int RunDemo(Session& session) {
  std::string error;
  if (!session.LoadServers(error)) {
    Report::Error(error);
    return 1;
  }
  bool ok = true;
  {
    comhost::ComPtr<IQuillonLink> link(session.CreateQuillonLink());
    comhost::ComPtr<IHivegate> gate(session.CreateHivegate());
    if (!link || !gate) {
      Report::Error("the servers could not be created");
      return 1;
    }
    auto ql = [&](const char* method, std::vector<std::string> args = {}) {
      return Call(server_calls::Server::QuillonLink, link.Get(), method, args).hr;
    };
    auto hg = [&](const char* method, std::vector<std::string> args = {}) {
      return Call(server_calls::Server::Hivegate, gate.Get(), method, args).hr;
    };
    Report::Line("A session of QuillonLink and Hivegate on the simulated handset (default profile).");

    Section("QuillonLink: sensors");
    ql("GetSensor", {"1"});
    ql("SetSensor", {"1", "1"});
    ql("GetSensor", {"1"});

    Section("QuillonLink: device information");
    ql("IOCTL_RegRead_DeviceInfo");
    ql("IOCTL_RegRead_QWERTYSlide");
    ql("DebugOutput", {"Hello from the demo: 100% text, so %s and %d stay as they are"});

    Section("QuillonLink: the keyboard monitor");
    ql("StartEvent");
    Monitor monitor(link.Get());
    monitor.Start();
    for (bool out : {true, false}) {
      Say(std::string("the keyboard slides ") + (out ? "out" : "in"));
      DWORD dwSlideOut = 0;
      if (!monitor.Slide(out, dwSlideOut) || dwSlideOut != (out ? 1u : 0u)) {
        Say("the monitor did not see the slide");
        ok = false;
      } else {
        Say(std::string("the monitor saw the keyboard ") + (dwSlideOut ? "out" : "in"));
      }
      ql("IOCTL_RegRead_QWERTYSlide");
    }
    monitor.Stop();

    Section("Hivegate: registry values");
    Say("a registry method before Initialize fails at the gate");
    hg("RegistryGetDword", {"HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType"});
    hg("Initialize");
    hg("RegistryGetDword", {"HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType"});
    hg("RegistrySetString", {"HKCU", "Software\\Demo", "Greeting", "Hello, handset"});
    hg("RegistryGetString", {"HKCU", "Software\\Demo", "Greeting"});
    hg("RegistrySetDword", {"HKCU", "Software\\Demo", "Counter", "42"});
    hg("RegistryGetDword", {"HKCU", "Software\\Demo", "Counter"});
    hg("RegistryGetDword", {"HKCU", "Software\\Demo", "Missing"});

    Section("Hivegate: versions and applications");
    hg("QueryDriverDword");
    hg("GetVersionInfo", {"Radio"});
    Say("the version driver \\ZVV0: is taken away");
    handset_remove_device("\\ZVV0:");
    hg("GetVersionInfo", {"Radio"});
    handset_restore_device("\\ZVV0:");
    Say("the version driver \\ZVV0: is back");
    for (const char* app : {"Maps", "Solitaire"}) {
      hg("IsAPNeedUpdate", {app});
      hg("LaunchAP", {app});
    }
    Say("Maps was launched " + std::to_string(handset_launch_count("Maps")) + " time(s)");
    hg("Uninitialize");
  }

  Section("End of the session");
  HRESULT qlUnload = session.QuillonLinkModule().CanUnloadNow();
  HRESULT hgUnload = session.HivegateModule().CanUnloadNow();
  Report::Line("QuillonLink DllCanUnloadNow -> " + comhost::HresultName(qlUnload));
  Report::Line("Hivegate DllCanUnloadNow -> " + comhost::HresultName(hgUnload));
  Report::Set("canUnloadNow", {{"QuillonLink", comhost::HresultName(qlUnload)}, {"Hivegate", comhost::HresultName(hgUnload)}});
  session.Stop();
  ceplat::VerifierCounts counts = ceplat::GetVerifierCounts();
  Report::Line("verifier: " + std::to_string(counts.OpenHandles()) + " handle(s) open, " +
               std::to_string(counts.Violations()) +
               " misuse(s) (double closes, closed or invalid handles, critical sections)");
  Report::Set("verifier", {{"openHandles", counts.OpenHandles()}, {"misuses", counts.Violations()}});
  ok = ok && qlUnload == S_OK && hgUnload == S_OK && counts.OpenHandles() == 0 && counts.Violations() == 0;
  Report::Line(ok ? "\nThe session ended cleanly." : "\nThe session did NOT end cleanly.");
  Report::Set("clean", ok);
  return ok ? 0 : 1;
}

}  // namespace host
