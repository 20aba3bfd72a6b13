// Snapshots through the control endpoint of the test's own process: a
// snapshot of a handset, loaded into a fresh one, gives the same answers to
// every route and call (a round trip over a table of states); a load is one
// step, wakes the waits its slide should wake, and a snapshot that does not
// read is refused naming its line, changing nothing.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ceplatform_ext.h"
#include "child_process.h"
#include "handset.h"
#include "test_support.h"

namespace {

using nlohmann::json;

void Quiet(void*, const WCHAR*, size_t) {}

class SnapshotTest : public ::testing::Test {
 public:
  void SetUp() override {
    ceplat::SetDebugSink(Quiet, nullptr);
    Start();
  }
  void TearDown() override {
    Stop();
    ceplat::SetDebugSink(nullptr, nullptr);
  }

  void Start() {
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
    char url[256] = "";
    ASSERT_EQ(handset_serve("127.0.0.1:0", url, sizeof(url)), 0u) << url;
    std::string u = url;
    size_t colon = u.find(':', 7), slash = u.find('/', colon);
    m_port = std::stoi(u.substr(colon + 1, slash - colon - 1));
    m_token = u.substr(u.find("token=") + 6);
  }
  void Stop() {
    handset_serve_stop();
    handset_stop();
  }
  void Restart() {
    Stop();
    Start();
  }

  std::pair<int, std::string> Send(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(10);
    httplib::Headers h = {{"Authorization", "Bearer " + m_token}, {"Host", "127.0.0.1:" + std::to_string(m_port)}};
    httplib::Result r = method == "GET"    ? client.Get(path, h)
                        : method == "POST" ? client.Post(path, h, body, "application/json")
                                           : client.Put(path, h, body, "application/json");
    if (!r) return {-1, ""};
    return {r->status, r->body};
  }
  json Json(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto [status, text] = Send(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(status, 200) << method << " " << path << ": " << text;
    return json::parse(text, nullptr, false);
  }
  json Call(const std::string& server, const std::string& method, std::vector<std::string> args = {},
            uint32_t deadlineMs = 0) {
    json body = {{"server", server}, {"method", method}, {"args", args}};
    if (deadlineMs != 0) body["deadlineMs"] = deadlineMs;
    json answer = Json("POST", "/api/call", body);
    answer.erase("debug");  // the same lines are in "text"
    return answer;
  }

  // What a client can ask of a handset without changing it, and what the
  // servers answer: everything but the bookkeeping of saves and the
  // servers' own registrations (which belong to their objects, not to the
  // handset's state).
  json Answers() {
    json out;
    json state = Json("GET", "/api/state");
    for (const char* own : {"unsavedChanges", "save", "keyNotifications"}) state.erase(own);
    out["state"] = state;
    out["registry"] = Send("GET", "/api/registry").second;
    json keys = Json("GET", "/api/registry/keys");
    out["keys"] = keys;
    for (const json& key : keys["keys"])
      for (const json& value : key["values"])
        out["values"].push_back(Json("GET", "/api/registry/value?root=" + key["root"].get<std::string>() +
                                                "&key=" + httplib::detail::encode_query_param(key["path"]) +
                                                "&name=" + httplib::detail::encode_query_param(value["name"])));
    out["snapshot"] = Send("GET", "/api/snapshot").second;
    return out;
  }
  json Calls() {
    json out = json::array();
    out.push_back(Call("quillonlink", "IOCTL_RegRead_DeviceInfo"));
    for (const char* sensor : {"1", "2", "7"}) out.push_back(Call("quillonlink", "GetSensor", {sensor}));
    out.push_back(Call("hivegate", "GetVersionInfo", {"Radio"}));
    out.push_back(Call("quillonlink", "IOCTL_RegRead_QWERTYSlide"));
    out.push_back(Call("hivegate", "RegistryGetDword", {"HKCU", "Software\\Demo", "Counter"}));
    out.push_back(Call("hivegate", "RegistryGetString", {"HKCU", "Software\\Demo", "Name"}));
    out.push_back(Call("hivegate", "QueryDriverDword"));
    return out;
  }

  std::string Snapshot() { return Send("GET", "/api/snapshot").second; }

  int m_port = 0;
  std::string m_token;
};

TEST_F(SnapshotTest, ASnapshotLoadedIntoAFreshHandsetGivesTheSameAnswersToEveryRouteAndCall) {
  const struct {
    const char* name;
    std::function<void(SnapshotTest&)> make;
  } states[] = {
      {"the default profile", [](SnapshotTest&) {}},
      {"the keyboard out", [](SnapshotTest&) { handset_slide_keyboard(1); }},
      {"devices taken away",
       [](SnapshotTest&) {
         handset_remove_device("\\ZVV0:");
         handset_remove_device("KBD1:");
       }},
      {"faults set",
       [](SnapshotTest&) {
         handset_set_fault("\\ZVR0:", 0, 31, 0);
         handset_set_fault("ZVU0:", 0xF020000C, 0, 5);
       }},
      {"values of every type",
       [](SnapshotTest&) {
         handset_set_dword(1, "Software\\Demo", "Counter", 7);
         handset_set_string(1, "Software\\Demo", "Name", "forty \"two\" \\ ü");
         const char expand[] = "%\0T\0M\0P\0%\0\0";
         handset_set_value(1, "Software\\Demo", "Path", HANDSET_REG_EXPAND_SZ, expand, sizeof(expand) - 1);
         const char multi[] = "a\0\0b\0\0\0\0";
         handset_set_value(1, "Software\\Demo", "List", HANDSET_REG_MULTI_SZ, multi, sizeof(multi) - 1);
         const char qword[] = "\x05\0\0\0\0\0\0\x80";
         handset_set_value(1, "Software\\Demo", "Big", HANDSET_REG_QWORD, qword, 8);
         handset_set_value(1, "Software\\Demo", "Bytes", HANDSET_REG_BINARY, "\x00\xff", 2);
         handset_set_value(1, "Software\\Demo", "Odd", 42, "\xab", 1);
         handset_set_value(1, "Software\\Demo", "", HANDSET_REG_NONE, nullptr, 0);
         handset_set_value(1, "Software\\Demo", "BE", HANDSET_REG_DWORD_BIG_ENDIAN, "\0\0\0\x05", 4);
       }},
      {"a key and a value deleted",
       [](SnapshotTest&) {
         handset_delete_key(2, "Software\\Zorvane\\Versions");
         handset_delete_value(2, "Software\\Zorvane\\APP_CUST", "DeviceType");
       }},
      {"sensors switched and launches counted",
       [](SnapshotTest& t) {
         t.Call("quillonlink", "SetSensor", {"1", "1"});
         t.Call("quillonlink", "SetSensor", {"7", "1"});
         t.Call("hivegate", "LaunchAP", {"Camera"});
         t.Call("hivegate", "LaunchAP", {"Camera"});
       }},
  };
  for (const auto& row : states) {
    SCOPED_TRACE(row.name);
    Restart();
    row.make(*this);
    std::string snapshot = Snapshot();
    ASSERT_EQ(snapshot.rfind("handset-snapshot 1\n", 0), 0u) << snapshot;
    json before = Answers();
    json beforeCalls = Calls();

    Restart();
    json loaded = Json("POST", "/api/snapshot", {{"load", snapshot}});
    EXPECT_EQ(loaded["loaded"], true);
    json after = Answers();
    EXPECT_EQ(after, before) << "before: " << before.dump(1) << "\nafter: " << after.dump(1);
    EXPECT_EQ(Calls(), beforeCalls);
  }
}

// A slide no wait has seen is kept: in the snapshot, and by the fresh
// handset for its next wait, as the first handset keeps it.
TEST_F(SnapshotTest, ASlideNoWaitHasSeenIsKeptForTheNextWait) {
  Call("quillonlink", "StartEvent");
  std::thread waiter([&] { Call("quillonlink", "WaitEvent_QWERTY", {}, 5000); });
  while (handset_key_registrations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  handset_slide_keyboard(1);
  waiter.join();
  // Nobody waits now: the slide back is pending.
  handset_slide_keyboard(0);
  std::string snapshot = Snapshot();
  EXPECT_NE(snapshot.find("\npending-slide in\n"), std::string::npos) << snapshot;
  json before = Call("quillonlink", "WaitEvent_QWERTY", {}, 5000);
  EXPECT_EQ(before["hresult"]["name"], "S_OK") << before.dump(1);
  Call("quillonlink", "EndEvent");

  Restart();
  EXPECT_EQ(Json("POST", "/api/snapshot", {{"load", snapshot}})["loaded"], true);
  EXPECT_EQ(Snapshot(), snapshot);
  Call("quillonlink", "StartEvent");
  json after = Call("quillonlink", "WaitEvent_QWERTY", {}, 5000);
  // The event's handle is the process's own.
  for (json* call : {&before, &after})
    (*call)["text"] = std::regex_replace((*call)["text"].get<std::string>(), std::regex("0x[0-9a-f]+\\]"), "H]");
  EXPECT_EQ(after, before);
  Call("quillonlink", "EndEvent");
}

TEST_F(SnapshotTest, ALoadWakesTheWaitsItsSlideShouldWakeAndIsSeenWhole) {
  Call("quillonlink", "StartEvent");
  json woken;
  std::thread waiter([&] { woken = Call("quillonlink", "WaitEvent_QWERTY", {}, 5000); });
  while (handset_key_registrations() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string snapshot = Snapshot();
  size_t registry = snapshot.find("registry\n");
  std::string out = snapshot.substr(0, registry) + "pending-slide out\n" + snapshot.substr(registry);
  EXPECT_EQ(Json("POST", "/api/snapshot", {{"load", out}})["loaded"], true);
  waiter.join();
  EXPECT_EQ(woken["hresult"]["name"], "S_OK");
  EXPECT_EQ(woken["out"][1]["value"], 1) << woken.dump(1);
  Call("quillonlink", "EndEvent");

  // Two snapshots loaded in turn while a client reads the state: it sees
  // one or the other, never a mixture.
  handset_remove_device("\\ZVV0:");
  handset_set_fault("\\ZVR0:", 0, 31, 0);
  handset_set_dword(1, "Software\\Demo", "Which", 1);
  std::string a = Snapshot();
  handset_restore_device("\\ZVV0:");
  handset_clear_fault("\\ZVR0:");
  handset_set_dword(1, "Software\\Demo", "Which", 2);
  std::string b = Snapshot();
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  int mixed = 0;
  std::thread reader([&] {
    while (!done) {
      json state = Json("GET", "/api/state");
      bool absent = !state["devices"][3]["present"].get<bool>();
      bool fault = state["devices"][2].contains("fault");
      ++seen;
      if (absent != fault) ++mixed;
    }
  });
  for (int i = 0; i < 100000 && seen < 50; ++i)
    ASSERT_EQ(handset_load_snapshot((i % 2 ? a : b).c_str(), "snapshot", nullptr, 0), 0u) << handset_last_error_text();
  done = true;
  reader.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(mixed, 0);
}

TEST_F(SnapshotTest, ASnapshotThatDoesNotReadIsRefusedNamingItsLineAndChangesNothing) {
  std::string good = Snapshot();
  size_t registry = good.find("registry\n");
  std::string head = good.substr(0, registry), tail = good.substr(registry);
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } rows[] = {
      {"no header", "keyboard in\n" + tail, "snap:1: not a snapshot"},
      {"an unknown version", "handset-snapshot 2\n" + tail, "snap:1: a snapshot of version 2"},
      {"an unknown device", head + "absent \\ZVX0:\n" + tail, "snap:3: no device '\\ZVX0:'"},
      {"a fault of nothing", head + "fault \\ZVR0: code 0 error 0 delay 0\n" + tail, "snap:3: a fault needs"},
      {"a fault too slow", head + "fault \\ZVR0: code 0 error 0 delay 60001\n" + tail, "snap:3: a fault's delay"},
      {"a bad number", head + "fault \\ZVR0: code 0x1G error 1 delay 0\n" + tail, "snap:3: a fault's code"},
      {"an unknown line", head + "sensors 1\n" + tail, "snap:3: unknown line 'sensors'"},
      {"the keyboard twice", head + "keyboard out\n" + tail, "snap:3: keyboard is given twice"},
      {"a bad registry line",
       head + "registry\nWindows Registry Editor Version 5.00\n[HKEY_NOWHERE\\X]\nend registry\n", "snap:5:"},
      {"no registry end", head + "registry\nWindows Registry Editor Version 5.00\n", "no 'end registry'"},
      {"no registry", head, "a snapshot has a registry section"},
      {"something after the registry", good + "keyboard in\n", "nothing may follow"},
  };
  handset_set_dword(1, "Software\\Demo", "Kept", 1);
  std::string before = Snapshot();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char error[512] = "";
    EXPECT_EQ(handset_check_snapshot(row.text.c_str(), "snap", 1, error, sizeof(error)), HANDSET_ERR_INVALID_PARAMETER);
    EXPECT_NE(std::string(error).find(row.says), std::string::npos) << error;
    auto [status, body] = Send("POST", "/api/snapshot", json{{"load", row.text}, {"source", "snap"}}.dump());
    EXPECT_EQ(status, 400) << body;
    EXPECT_NE(json::parse(body)["error"].get<std::string>().find(row.says), std::string::npos) << body;
    EXPECT_EQ(Snapshot(), before);
  }
}

}  // namespace

namespace {

// In an application's recording, the changes are those that came through
// the endpoint: the application's own calls of the C API are what it does,
// and does again when it is replayed. Each is recorded once, after its
// snapshot, in the order made.
TEST_F(SnapshotTest, AnApplicationsRecordingHoldsTheChangesFromOutsideOnly) {
  std::string dir = testsupport::MakeTempDir("handset-record");
  std::string path = dir + "/app.handset";
  char error[512] = "";
  handset_set_dword(1, "Software\\Demo", "Before", 1);
  ASSERT_EQ(handset_record_start(path.c_str(), "application", error, sizeof(error)), 0u) << error;
  EXPECT_EQ(handset_record_start(path.c_str(), "application", error, sizeof(error)), HANDSET_ERR_ALREADY_EXISTS);
  handset_set_dword(1, "Software\\Demo", "Own", 2);
  Json("PUT", "/api/registry/value", {{"root", "HKCU"}, {"key", "Software\\Demo"}, {"name", "Outside"}, {"dword", 3}});
  Json("POST", "/api/keyboard", {{"out", true}});
  uint64_t events = 0;
  ASSERT_EQ(handset_record_stop(&events, error, sizeof(error)), 0u) << error;
  uint64_t none = 7;
  EXPECT_EQ(handset_record_stop(&none, error, sizeof(error)), HANDSET_ERR_NOT_FOUND);
  std::string text = testsupport::Slurp(path);
  EXPECT_EQ(text.rfind("handset-recording 1\nhost application\nhandset-snapshot 1\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"Before\"=dword:00000001"), std::string::npos);  // in the snapshot
  EXPECT_EQ(text.find("\"Own\""), std::string::npos) << text;
  size_t set = text.find(" set {\"dword\":3,\"key\":\"Software\\\\Demo\",\"name\":\"Outside\",\"root\":\"HKCU\"}");
  size_t slide = text.find(" slide {\"out\":true}");
  EXPECT_NE(set, std::string::npos) << text;
  EXPECT_LT(set, slide);
  EXPECT_EQ(events, 2u);
  // A recording never replaces a file.
  EXPECT_EQ(handset_record_start(path.c_str(), "serve", error, sizeof(error)), HANDSET_ERR_ALREADY_EXISTS);
  EXPECT_NE(std::string(error).find("never replaces"), std::string::npos) << error;
  testsupport::RemoveTempDir(dir);
}

}  // namespace
