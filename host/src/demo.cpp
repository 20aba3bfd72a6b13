// "handset demo": a whole session of both servers on the default profile,
// printed call by call.
#include "ceplatform_ext.h"
#include "handset.h"
#include "host_call.h"
#include "monitor.h"
#include "report.h"
#include "session.h"
#include "verbs.h"

namespace host {

using server_calls::Server;

const char kDemoHelp[] =
    "usage: handset demo\n\nRuns a scripted session of both servers on the default profile: sensors, device\n"
    "information, keyboard slides seen by a monitor thread, registry reads and writes,\n"
    "versions with and without the version driver, application checks and launches.\n"
    "Exit status 0 when every object was released and no handle was left open.\n";

namespace {

// Plays the session and turns it into the exit status. The objects and the monitor live in an
// inner block, so they are gone before the servers are asked whether they can unload. Once the
// objects exist, the status rests on the two keyboard slides, the unload answers and the
// verifier's counts; what the calls answer is reported but not judged.
int Demo(Session& session, Report& report) {
  bool ok = true;
  {
    std::string error;
    // These pointers keep the objects alive until the block closes; link and gate only borrow from
    // them, by the order asked for here: QuillonLink 0, Hivegate 1.
    std::vector<comhost::ComPtr<IUnknown>> objects = session.Objects({Server::QuillonLink, Server::Hivegate}, error);
    if (objects.empty()) {
      report.Error(error);
      return 1;
    }
    IUnknown* link = objects[0].Get();
    IUnknown* gate = objects[1].Get();
    // No step below looks at the HRESULT these helpers return, so a failing call shows in the
    // report and the session goes on. An unknown method name or a bad argument throws CallError
    // instead.
    auto ql = [&](const char* method, std::vector<std::string> args = {}) {
      return Call(report, Server::QuillonLink, link, method, args).hr;
    };
    auto hg = [&](const char* method, std::vector<std::string> args = {}) {
      return Call(report, Server::Hivegate, gate, method, args).hr;
    };
    report.Line("A session of QuillonLink and Hivegate on the simulated handset (default profile).");

    report.Section("QuillonLink: sensors");
    ql("GetSensor", {"1"});
    ql("SetSensor", {"1", "1"});
    ql("GetSensor", {"1"});

    report.Section("QuillonLink: device information");
    ql("IOCTL_RegRead_DeviceInfo");
    ql("IOCTL_RegRead_QWERTYSlide");
    ql("DebugOutput", {"Hello from the demo: 100% text, so %s and %d stay as they are"});

    report.Section("QuillonLink: the keyboard monitor");
    // A Periods::One monitor does not call StartEvent itself, so the period must be open before
    // its thread starts to wait.
    ql("StartEvent");
    Monitor monitor(link, report, Monitor::Periods::One);
    monitor.Start();
    for (bool out : {true, false}) {
      report.Say(std::string("the keyboard slides ") + (out ? "out" : "in"));
      DWORD dwSlideOut = 0;
      // Slide returns true once a wait was reported, even a failed one, so the value is compared
      // too: 1 after sliding out, 0 after sliding in.
      if (!monitor.Slide(out, dwSlideOut) || dwSlideOut != (out ? 1u : 0u)) {
        report.Say("the monitor did not see the slide");
        ok = false;
      } else {
        report.Say(std::string("the monitor saw the keyboard ") + (dwSlideOut ? "out" : "in"));
      }
      ql("IOCTL_RegRead_QWERTYSlide");
    }
    // Sends EndEvent and joins the thread while link is still held, as the monitor keeps only a
    // raw pointer to it.
    monitor.Stop();

    report.Section("Hivegate: registry values");
    report.Say("a registry method before Initialize fails at the gate");
    hg("RegistryGetDword", {"HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType"});
    hg("Initialize");
    hg("RegistryGetDword", {"HKLM", "Software\\Zorvane\\APP_CUST", "DeviceType"});
    hg("RegistrySetString", {"HKCU", "Software\\Demo", "Greeting", "Hello, handset"});
    hg("RegistryGetString", {"HKCU", "Software\\Demo", "Greeting"});
    hg("RegistrySetDword", {"HKCU", "Software\\Demo", "Counter", "42"});
    hg("RegistryGetDword", {"HKCU", "Software\\Demo", "Counter"});
    hg("RegistryGetDword", {"HKCU", "Software\\Demo", "Missing"});

    report.Section("Hivegate: versions and applications");
    hg("QueryDriverDword");
    hg("GetVersionInfo", {"Radio"});
    report.Say("the version driver \\ZVV0: is taken away");
    // The device is gone for one GetVersionInfo call only, the same call as just before, so the
    // two answers can be compared.
    handset_remove_device("\\ZVV0:");
    hg("GetVersionInfo", {"Radio"});
    handset_restore_device("\\ZVV0:");
    report.Say("the version driver \\ZVV0: is back");
    for (const char* app : {"Maps", "Solitaire"}) {
      hg("IsAPNeedUpdate", {app});
      hg("LaunchAP", {app});
    }
    report.Say("Maps was launched " + std::to_string(handset_launch_count("Maps")) + " time(s)");
    hg("Uninitialize");
  }

  report.Section("End of the session");
  // Asked after the block has released the objects; a reference still held would make a server
  // answer S_FALSE.
  HRESULT qlUnload = session.CanUnloadNow(Server::QuillonLink);
  HRESULT hgUnload = session.CanUnloadNow(Server::Hivegate);
  report.Line("QuillonLink DllCanUnloadNow -> " + comhost::HresultName(qlUnload));
  report.Line("Hivegate DllCanUnloadNow -> " + comhost::HresultName(hgUnload));
  report.Set("canUnloadNow",
             {{"QuillonLink", comhost::HresultName(qlUnload)}, {"Hivegate", comhost::HresultName(hgUnload)}});
  session.Stop();
  ceplat::VerifierCounts counts = ceplat::GetVerifierCounts();
  report.Line("verifier: " + std::to_string(counts.OpenHandles()) + " handle(s) open, " +
              std::to_string(counts.Violations()) +
              " misuse(s) (double closes, closed or invalid handles, critical sections)");
  report.Set("verifier", {{"openHandles", counts.OpenHandles()}, {"misuses", counts.Violations()}});
  // A slide missed earlier keeps ok false whatever follows. With both servers at S_OK, one open
  // handle still gives exit status 1.
  ok = ok && qlUnload == S_OK && hgUnload == S_OK && counts.OpenHandles() == 0 && counts.Violations() == 0;
  report.Line(ok ? "\nThe session ended cleanly." : "\nThe session did NOT end cleanly.");
  report.Set("clean", ok);
  return ok ? 0 : 1;
}

}  // namespace

int RunDemo(const Invocation& invocation, Report& report) {
  return RunOnHandset(invocation.profile, report, [&](Session& session) { return Demo(session, report); });
}

}  // namespace host
