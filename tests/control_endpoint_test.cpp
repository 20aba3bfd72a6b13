// The control endpoint over real HTTP on the loopback address, serving the
// handset of this test's process: who may ask (Host, token), what a bad
// request gets (and that it changes nothing), each route's answers, and the
// debug output's stream with a client that stops reading.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "ceplatform_c.h"
#include "ceplatform_ext.h"
#include "comhost.h"
#include "handset.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// Takes the debug lines and drops them, so a test's output is not filled with them. The endpoint's
// log stream does not depend on this sink: the log tests below run with it installed and still
// receive their lines.
void Quiet(void*, const WCHAR*, size_t) {}

// Each test gets a freshly started handset, an endpoint on a port of its own and an HTTP client
// for it. The handset and the endpoint belong to the process and not to the fixture object, so
// whatever SetUp starts TearDown has to stop before the next test.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ceplat::SetDebugSink(Quiet, nullptr);
    char error[256] = "";
    ASSERT_EQ(handset_start(nullptr, error, sizeof(error)), 0u) << error;
    char url[256] = "";
    // Port 0 lets the system pick a free port, so the real one has to be read back out of the URL.
    // The same buffer holds the URL on success and the error text on failure, which is why it is
    // streamed into the assertion.
    ASSERT_EQ(handset_serve("127.0.0.1:0", url, sizeof(url)), 0u) << url;
    m_url = url;
    // http://127.0.0.1:PORT/?token=HEX
    size_t colon = m_url.find(':', 7), slash = m_url.find('/', colon);
    m_port = std::stoi(m_url.substr(colon + 1, slash - colon - 1));
    // Takes everything after the six characters of "token=" to the end of the URL, so the token
    // has to be the last thing in it.
    m_token = m_url.substr(m_url.find("token=") + 6);
    // The token test changes the character at index 63, so it relies on this length.
    ASSERT_EQ(m_token.size(), 64u);
    m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    m_client->set_read_timeout(10);
  }
  // Runs in the reverse order of SetUp: the client goes first, then the endpoint that serves the
  // handset, then the handset itself, and the sink last. GoogleTest calls this even when an
  // assertion in SetUp failed, so the stop functions may be called after a start that did not
  // succeed.
  void TearDown() override {
    m_client.reset();
    handset_serve_stop();
    handset_stop();
    ceplat::SetDebugSink(nullptr, nullptr);
  }

  // Sets Host explicitly, since the endpoint checks it as well as the token. An empty argument
  // means the address the endpoint really listens on.
  httplib::Headers Auth(const std::string& host = "") const {
    return {{"Authorization", "Bearer " + m_token}, {"Host", host.empty() ? Host() : host}};
  }
  // The port is part of the value: the endpoint refuses a loopback Host that has no port or
  // another one.
  std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }

  // A request with the token; the status and the body parsed when it is JSON.
  std::pair<int, json> Send(const std::string& method, const std::string& path, const std::string& body = "",
                            const httplib::Headers& headers = {}) {
    // Empty headers stand for the normal, authorized ones. A test that wants to leave out the
    // token must therefore pass at least one header, as the "no token" row does with its Host.
    httplib::Headers h = headers.empty() ? Auth() : headers;
    // The whole profile goes as its text, everything else as JSON.
    const char* type = path == "/api/registry" ? "text/plain" : "application/json";
    // Any method other than GET, POST and PUT goes out as DELETE, and the body is left out for
    // GET.
    httplib::Result r = method == "GET"    ? m_client->Get(path, h)
                        : method == "POST" ? m_client->Post(path, h, body, type)
                        : method == "PUT"  ? m_client->Put(path, h, body, type)
                                           : m_client->Delete(path, h, body, type);
    // A request that got no answer at all is recorded as a failure here, and the status -1 then
    // matches no expected status, so callers need not check for it before they look at the pair.
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {-1, json()};
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of a
    // throw. Indexing such a value by name would throw, so a test that is not sure of its answer
    // checks is_object() or contains() first.
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // The profile as the endpoint gives it out, used for before and after comparisons. It is empty
  // when the request got no answer, so a test that compares two of these should know that the
  // first one holds something.
  std::string RegistryText() {
    auto r = m_client->Get("/api/registry", Auth());
    return r ? r->body : "";
  }

  std::string m_url, m_token;
  int m_port = 0;
  // Held by pointer because the port is known only once SetUp has started the endpoint.
  std::unique_ptr<httplib::Client> m_client;
};

TEST_F(EndpointTest, APortAnotherProgramListensOnIsRefusedEvenWhereThatProgramAllowsSharingIt) {
  // A listener that asks for port sharing, as the HTTP library's default
  // does: an endpoint that asked for it too would listen beside it.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  // The port stays 0 from the zeroed structure, so the system picks one that is free. getsockname
  // below reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  socklen_t size = sizeof(addr);
  ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // The fixture's own endpoint is stopped first, so that the other listener is what stands in the
  // way of the new one. The endpoint started at the end of the test is stopped by TearDown.
  handset_serve_stop();
  char url[256] = "";
  EXPECT_EQ(handset_serve(("127.0.0.1:" + port).c_str(), url, sizeof(url)), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
  // On failure the buffer carries the reason instead of a URL.
  EXPECT_EQ(std::string(url), "cannot listen on 127.0.0.1:" + port + ": the port is in use");
  ::close(other);
  // Once the other program has gone, the port can be taken.
  ASSERT_EQ(handset_serve(("127.0.0.1:" + port).c_str(), url, sizeof(url)), 0u) << url;
}

// Each row sends the same request, one that slides the keyboard out, and differs only in its token
// and Host. The slide state in the registry then tells whether the request was carried out,
// whatever status came back.
TEST_F(EndpointTest, OnlyRequestsWithTheTokenAndALoopbackHostAreServedAndARefusedOneDoesNothing) {
  std::string wrong = m_token;
  // Differs from the real token in its last digit alone, so a comparison that stopped early would
  // accept it.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  // Both spellings of the loopback host are to be accepted with the right port: the header token
  // row uses the address and the query token row uses localhost.
  const std::string host = Host(), local = "localhost:" + std::to_string(m_port);
  const struct {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  } rows[] = {
      {"no token", "/api/keyboard", {{"Host", host}}, 401},
      {"a wrong token of the same length",
       "/api/keyboard",
       {{"Host", host}, {"Authorization", "Bearer " + wrong}},
       401},
      {"a prefix of the token",
       "/api/keyboard",
       {{"Host", host}, {"Authorization", "Bearer " + m_token.substr(0, 10)}},
       401},
      {"the token with something after it", "/api/keyboard?token=" + m_token + "0", {{"Host", host}}, 401},
      {"another scheme", "/api/keyboard", {{"Host", host}, {"Authorization", "Basic " + m_token}}, 401},
      {"a foreign Host",
       "/api/keyboard",
       {{"Host", "attacker.example:" + std::to_string(m_port)}, {"Authorization", "Bearer " + m_token}},
       403},
      {"the loopback address with another port",
       "/api/keyboard",
       {{"Host", "127.0.0.1:1"}, {"Authorization", "Bearer " + m_token}},
       403},
      {"a Host without a port", "/api/keyboard", {{"Host", "localhost"}, {"Authorization", "Bearer " + m_token}}, 403},
      {"the header token", "/api/keyboard", {{"Host", host}, {"Authorization", "Bearer " + m_token}}, 200},
      {"the query token", "/api/keyboard?token=" + m_token, {{"Host", local}}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the keyboard back in before each row, past the endpoint. Without this the slide made by
    // an accepted row would still be there and look like the work of the next one.
    ASSERT_EQ(handset_slide_keyboard(0), 0u);
    auto [status, body] = Send("POST", row.path, R"({"out": true})", row.headers);
    EXPECT_EQ(status, row.status) << body.dump();
    // 7 is neither of the two states, so a read that wrote nothing cannot pass for a result.
    uint32_t out = 7;
    ASSERT_EQ(handset_get_dword(2, "System\\CurrentControlSet\\Keypad", "IsSlideOut", &out), 0u);
    EXPECT_EQ(out, row.status == 200 ? 1u : 0u) << "a refused request slid the keyboard";
    if (row.status != 200) {
      EXPECT_TRUE(body.contains("error")) << body.dump();
    }
  }
}

TEST_F(EndpointTest, BadRequestsGetAJsonErrorWithTheirStatusAndChangeNothing) {
  std::string before = RegistryText();
  ASSERT_FALSE(before.empty());
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
  } rows[] = {
      {"POST", "/api/keyboard", "{\"out\": tru", 400},                 // malformed JSON
      {"POST", "/api/keyboard", "[true]", 400},                        // not an object
      {"POST", "/api/keyboard", "", 400},                              // no body
      {"POST", "/api/keyboard", R"({"out": 1})", 400},                 // a number for a boolean
      {"POST", "/api/keyboard", R"({"out": true, "speed": 2})", 400},  // an unknown field
      {"POST", "/api/keyboard", "{\"out\": \"\xff\"}", 400},           // not UTF-8
      {"POST", "/api/devices/remove", R"({"name": "\\XYZ0:"})", 404},  // no such device
      {"POST", "/api/devices/remove", R"({"name": 3})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N"})", 400},  // no value
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "dword": 1, "string": "s"})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "dword": -1})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "dword": 4294967296})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "dword": 1.5})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKXX", "key": "K", "name": "N", "dword": 1})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N\n", "dword": 1})",
       400},  // a line end in a name
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "string": "a", "x": 0})", 400},
      // A NUL would cut a name or text short: Counter would be set.
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "Counter\u0000Evil", "dword": 7})", 400},
      {"PUT", "/api/registry/value", R"({"root": "HKCU", "key": "K", "name": "N", "string": "abc\u0000def"})", 400},
      {"POST", "/api/devices/remove", R"({"name": "KBD1:\u0000xyz"})", 400},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "DebugOutput", "args": ["a\u0000b"]})", 400},
      {"GET", "/api/registry/value?root=HKLM&key=Drivers%5CBuiltIn%5CZVR&name=QueryValue%00junk", "", 400},
      {"PUT", "/api/registry", "Windows Registry Editor Version 5.00\r\n[HKEY_NOWHERE\\K]\r\n", 400},  // does not load
      {"PUT", "/api/registry", "REGEDIT5\r\n", 400},
      {"GET", "/api/registry/value?root=HKCU&key=Software%5CDemo&name=Nope", "", 404},
      {"GET", "/api/registry/value?root=HKCU&key=K", "", 400},  // no name
      {"GET", "/api/state?verbose=1", "", 400},                 // an unknown parameter
      {"GET", "/api/nothing", "", 404},
      {"DELETE", "/api/registry", "", 405},
      {"GET", "/api/keyboard", "", 405},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "NoSuchMethod"})", 400},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "WaitEvent_QWERTY", "deadlineMs": 600001})", 400},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "WaitEvent_QWERTY", "deadlineMs": "1"})", 400},
      {"POST", "/api/call", R"({"server": "elsewhere", "method": "GetSensor", "args": ["1"]})", 400},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "GetSensor", "args": ["12x"]})", 400},
      {"POST", "/api/call", R"({"server": "quillonlink", "method": "GetSensor", "args": [true]})", 400},
      {"POST", "/api/call", R"({"server": "hivegate", "method": "RegistrySetDword", "args": ["HKCU", "K", "N"]})", 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path + " " + row.body);
    auto [status, body] = Send(row.method, row.path, row.body);
    EXPECT_EQ(status, row.status) << body.dump();
    ASSERT_TRUE(body.is_object()) << "not a JSON answer";
    EXPECT_TRUE(body["error"].is_string());
    EXPECT_EQ(body["status"], row.status);
  }
  EXPECT_EQ(RegistryText(), before);
  uint32_t out = 7;
  EXPECT_EQ(handset_get_dword(2, "System\\CurrentControlSet\\Keypad", "IsSlideOut", &out), 0u);
  EXPECT_EQ(out, 0u);
}

// Tells the two refusals apart by their status: 400 means that the text was read and did not load,
// 413 that its size alone was enough.
TEST_F(EndpointTest, BodiesAreLimitedToOneMebibyte) {
  std::string before = RegistryText();
  // At the limit the text is read (and refused for what it says); past it,
  // not even read.
  std::string atLimit(1u << 20, ';');
  auto [status, body] = Send("PUT", "/api/registry", atLimit);
  EXPECT_EQ(status, 400) << body.dump();
  // Begins with the proper header line, so its first line gives no reason to refuse it. The 38
  // bytes of that line on top of 1048576 put the body past the limit.
  std::string over = "Windows Registry Editor Version 5.00\r\n" + std::string(1u << 20, ';');
  std::tie(status, body) = Send("PUT", "/api/registry", over);
  EXPECT_EQ(status, 413);
  EXPECT_TRUE(body.is_object() && body["error"].is_string()) << body.dump();
  EXPECT_EQ(RegistryText(), before);
}

// Reads the state, changes things through the other routes and reads it again, so it shows that
// the state is worked out from the handset as it is now and not from a copy made at the start.
TEST_F(EndpointTest, TheStateFollowsWhatTheRoutesChange) {
  auto [status, state] = Send("GET", "/api/state");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(state["keyboard"]["out"], false);
  // Comparing the whole object also catches a field that is missing or one too many, which a check
  // of single fields would not.
  EXPECT_EQ(state["deviceInfo"],
            json({{"DeviceType", 3}, {"CustomerType", 1}, {"HasDualSpeaker", 1}, {"HasKeyboard", 1}}));
  EXPECT_EQ(state["sensors"], json({{"1", 0}, {"2", 1}}));
  EXPECT_EQ(state["versions"]["Radio"], "RADIO 7.12.2.8");
  // Fatal because the test later reads the entry at index 3.
  ASSERT_EQ(state["devices"].size(), 4u);
  for (const json& d : state["devices"]) EXPECT_EQ(d["present"], true) << d.dump();
  EXPECT_EQ(state["applications"][0],
            json({{"name", "Maps"}, {"path", "\\Program Files\\Maps\\maps.exe"}, {"launches", 0}}));
  EXPECT_EQ(state["keyNotifications"]["made"], 0);

  EXPECT_EQ(Send("POST", "/api/keyboard", R"({"out": true})").first, 200);
  EXPECT_EQ(Send("POST", "/api/devices/remove", R"({"name": "\\ZVV0:"})").first, 200);
  // No application is started here. The launch count in the state comes from this registry value,
  // so writing 4 under the application's name is enough to make "launches" 4.
  EXPECT_EQ(Send("PUT", "/api/registry/value",
                 R"({"root": "HKCU", "key": "Software\\Zorvane\\Launches", "name": "Maps", "dword": 4})")
                .first,
            200);
  // The version in the state likewise follows the registry value of the same name.
  EXPECT_EQ(Send("PUT", "/api/registry/value",
                 R"({"root": "HKLM", "key": "Software\\Zorvane\\Versions", "name": "Radio", "string": "RADIO 8"})")
                .first,
            200);
  std::tie(status, state) = Send("GET", "/api/state");
  EXPECT_EQ(state["keyboard"]["out"], true);
  // A removed device keeps its place in the list and is only marked as not present, so the same
  // index still finds it after it is restored.
  EXPECT_EQ(state["devices"][3], json({{"name", "\\ZVV0:"}, {"present", false}}));
  EXPECT_EQ(state["applications"][0]["launches"], 4);
  EXPECT_EQ(state["versions"]["Radio"], "RADIO 8");

  EXPECT_EQ(Send("POST", "/api/devices/restore", R"({"name": "\\ZVV0:"})").first, 200);
  std::tie(status, state) = Send("GET", "/api/state");
  EXPECT_EQ(state["devices"][3]["present"], true);
}

// Follows one value through each way of reading it: the single value route, the profile's text and
// the list of keys. Then it replaces the whole profile and checks that the value has gone.
TEST_F(EndpointTest, RegistryValuesAndTheWholeProfileReadBackAsSet) {
  auto [status, body] = Send("PUT", "/api/registry/value",
                             R"({"root": "HKCU", "key": "Software\\Demo", "name": "Name", "string": "Ada \"L\" ✓"})");
  ASSERT_EQ(status, 200) << body.dump();
  // The root is given here by its long name in lower case, while the answer below is expected to
  // name it HKCU: the endpoint accepts several spellings and answers with one.
  std::tie(status, body) = Send("GET", "/api/registry/value?root=hkey_current_user&key=Software%5CDemo&name=Name");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"root", "HKCU"},
                        {"key", "Software\\Demo"},
                        {"name", "Name"},
                        {"type", "REG_SZ"},
                        {"string", "Ada \"L\" ✓"}}));
  std::tie(status, body) = Send("GET", "/api/registry/value?root=HKLM&key=Drivers%5CBuiltIn%5CZVR&name=QueryValue");
  EXPECT_EQ(body["dword"], 0x00070002);
  std::string text = RegistryText();
  // The profile's text puts a backslash before each quote inside a string, and the check mark
  // stays as it is in UTF-8.
  EXPECT_NE(text.find("\"Name\"=\"Ada \\\"L\\\" ✓\""), std::string::npos) << text;

  // The keys as the handset's reader reads them, each value with its type.
  std::tie(status, body) = Send("GET", "/api/registry/keys");
  ASSERT_EQ(status, 200) << body.dump();
  // Stays null when the key is not listed, so the comparison below then fails and prints the whole
  // answer.
  json demo;
  for (const json& key : body["keys"])
    if (key["name"] == "HKEY_CURRENT_USER\\Software\\Demo") demo = key;
  // The extra pair of braces around "values" makes it an array with one object in it; with one
  // pair fewer the JSON library would build a plain object.
  EXPECT_EQ(demo, json({{"root", "HKCU"},
                        {"path", "Software\\Demo"},
                        {"name", "HKEY_CURRENT_USER\\Software\\Demo"},
                        {"values", {{{"name", "Name"}, {"type", "REG_SZ"}, {"string", "Ada \"L\" ✓"}}}}}))
      << body.dump();

  // A replacement that loads takes the place of everything.
  std::string fresh =
      "Windows Registry Editor Version "
      "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Zorvane\\Versions]\r\n\"Radio\"=\"R2\"\r\n";
  std::tie(status, body) = Send("PUT", "/api/registry", fresh);
  EXPECT_EQ(status, 200) << body.dump();
  // The text comes back byte for byte, line ends included, so nothing of the old profile is left
  // in it.
  EXPECT_EQ(RegistryText(), fresh);
  std::tie(status, body) = Send("GET", "/api/registry/value?root=HKCU&key=Software%5CDemo&name=Name");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(handset_unsaved_changes(), 1u) << "a replacement is a change to save";
}

// Values of every type set through the endpoint read back in the same form,
// as their lines in the profile, and go again when deleted.
TEST_F(EndpointTest, ValuesOfEveryTypeAreSetReadAndDeletedInTheirOwnForm) {
  // The string types are kept as UTF-16 with the low byte first. "%TEMP%\x" has 8 characters,
  // which with the closing NUL makes 18 bytes. "one" and "two" each end in a NUL and one more ends
  // the list, 9 units or again 18 bytes. The qword's lowest byte, 08, comes first, while the
  // big-endian dword begins with its highest, 01.
  const struct {
    const char* field;
    json value;
    const char* type;
    const char* line;  // the value's line as the profile writes it
  } rows[] = {
      {"dword", 7, "REG_DWORD", "\"V\"=dword:00000007"},
      {"string", "a\\b", "REG_SZ", "\"V\"=\"a\\\\b\""},
      {"expandString", "%TEMP%\\x", "REG_EXPAND_SZ",
       "\"V\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,78,00,00,00"},
      {"multiString", json::array({"one", "two"}), "REG_MULTI_SZ",
       "\"V\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00"},
      {"qword", 0x0102030405060708ull, "REG_QWORD", "\"V\"=hex(b):08,07,06,05,04,03,02,01"},
      {"dwordBigEndian", 0x01020304, "REG_DWORD_BIG_ENDIAN", "\"V\"=hex(5):01,02,03,04"},
      {"hex", "00ff10", "REG_BINARY", "\"V\"=hex:00,ff,10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    // The name of the field that carries the value picks the type, so no "type" is sent. Each row
    // writes the same value V and so replaces the one before it, type and all.
    json put = {{"root", "HKCU"}, {"key", "Software\\Types"}, {"name", "V"}, {row.field, row.value}};
    auto [status, body] = Send("PUT", "/api/registry/value", put.dump());
    ASSERT_EQ(status, 200) << body.dump();
    // The answer to the PUT already holds the value as it was stored, in the same form as the GET
    // that follows.
    EXPECT_EQ(body["type"], row.type);
    EXPECT_EQ(body[row.field], row.value);
    std::tie(status, body) = Send("GET", "/api/registry/value?root=HKCU&key=Software%5CTypes&name=V");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body["type"], row.type);
    EXPECT_EQ(body[row.field], row.value) << body.dump();
    std::string text = RegistryText();
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
  // A type the platform names none by is its number with its bytes.
  auto [status, body] = Send("PUT", "/api/registry/value",
                             R"({"root": "HKCU", "key": "Software\\Types", "name": "W", "type": 42, "hex": "AB"})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["type"], 42);
  // Hex digits are taken in either case and given back in lower case.
  EXPECT_EQ(body["hex"], "ab");

  // In order: two values at once, an odd number of hex digits, characters that are not hex digits,
  // an unknown type name, a type that does not fit its field, a negative qword, an empty string
  // within a list, and a string where a list belongs. The empty string matters because it is what
  // marks the end of a REG_MULTI_SZ, so one in the middle would cut the list short.
  const struct {
    const char* body;
  } refused[] = {
      {R"({"root": "HKCU", "key": "K", "name": "V", "dword": 1, "string": "x"})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "hex": "abc"})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "hex": "zz"})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "type": "REG_NOTHING", "hex": "00"})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "type": "REG_SZ", "dword": 1})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "qword": -1})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "multiString": ["a", ""]})"},
      {R"({"root": "HKCU", "key": "K", "name": "V", "multiString": "a"})"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(Send("PUT", "/api/registry/value", row.body).first, 400);
  }

  // Deleted: the value, then the key with everything below it.
  std::tie(status, body) = Send("DELETE", "/api/registry/value?root=HKCU&key=Software%5CTypes&name=V");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(Send("GET", "/api/registry/value?root=HKCU&key=Software%5CTypes&name=V").first, 404);
  // Deleting what is no longer there is answered with 404, not taken as done.
  EXPECT_EQ(Send("DELETE", "/api/registry/value?root=HKCU&key=Software%5CTypes&name=V").first, 404);
  EXPECT_EQ(Send("DELETE", "/api/registry/key?root=HKCU&key=Software%5CTypes").first, 200);
  // W was never deleted by itself, so its absence shows that the key took its values along.
  EXPECT_EQ(Send("GET", "/api/registry/value?root=HKCU&key=Software%5CTypes&name=W").first, 404);
  EXPECT_EQ(RegistryText().find("Software\\Types"), std::string::npos);
  // An empty key path means the root itself, which the endpoint does not let anyone delete.
  EXPECT_EQ(Send("DELETE", "/api/registry/key?root=HKCU&key=").first, 403) << "a root key";
}

// A REGEDIT4 profile's text goes out as UTF-8 and comes back in as UTF-8:
// what GET gives, PUT takes unchanged, accents and all.
TEST_F(EndpointTest, ARegedit4ProfileRoundTripsThroughTheEndpointAsUtf8) {
  // The accented letter is written as its two UTF-8 bytes. A hex escape takes in every hex digit
  // that follows it, so a letter from a to f placed straight after it would become part of the
  // escape.
  std::string text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Demo]\r\n\"Name\"=\"caf\xC3\xA9\"\r\n";
  auto [status, body] = Send("PUT", "/api/registry", text);
  ASSERT_EQ(status, 200) << body.dump();
  std::tie(status, body) = Send("GET", "/api/registry/value?root=HKCU&key=Software%5CDemo&name=Name");
  EXPECT_EQ(body["string"], "caf\xC3\xA9") << body.dump();
  std::string again = RegistryText();
  EXPECT_EQ(again, text);
  std::tie(status, body) = Send("PUT", "/api/registry", again);
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(RegistryText(), text);
}

// Where the endpoint's host is the servers' only caller, a client's
// Initialize and Uninitialize count as they would in a process of its own,
// and the registry methods work whatever the client's count.
TEST_F(EndpointTest, AClientsHivegateLifecycleCountsAsItWouldAlone) {
  auto count = [&](const char* method) {
    auto [status, body] =
        Send("POST", "/api/call", std::string(R"({"server": "hivegate", "method": ")") + method + "\"}");
    EXPECT_EQ(status, 200) << body.dump();
    return body["out"][0]["value"];
  };
  auto set = [&](const char* value) {
    auto [status, body] = Send("POST", "/api/call",
                               std::string(R"({"server": "hivegate", "method": "RegistrySetDword", "args": )") +
                                   R"(["HKCU", "Software\\Demo", "Counter", ")" + value + "\"]}");
    EXPECT_EQ(status, 200) << body.dump();
    return body["out"][0]["value"];
  };
  EXPECT_EQ(set("1"), 1);
  EXPECT_EQ(count("Initialize"), 1);
  EXPECT_EQ(count("Initialize"), 2);
  EXPECT_EQ(set("2"), 1);
  EXPECT_EQ(count("Uninitialize"), 1);
  EXPECT_EQ(count("Uninitialize"), 0);
  // Back to the endpoint's own hold: the registry methods still work.
  EXPECT_EQ(set("3"), 1);
  uint32_t value = 0;
  EXPECT_EQ(handset_get_dword(1, "Software\\Demo", "Counter", &value), 0u);
  EXPECT_EQ(value, 3u);
}

// A wait through the endpoint holds its worker until its deadline at most:
// then it is ended as the handset's stop ends it, and the server answers a
// failed wait.
TEST_F(EndpointTest, AWaitThroughTheEndpointEndsAtItsDeadline) {
  uint64_t eventsBefore = ceplat_count(CEPLAT_OPEN_EVENTS);
  ASSERT_EQ(Send("POST", "/api/call", R"({"server": "quillonlink", "method": "StartEvent"})").first, 200);
  auto [status, body] =
      Send("POST", "/api/call", R"({"server": "quillonlink", "method": "WaitEvent_QWERTY", "deadlineMs": 200})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["hresult"]["name"], "S_FALSE");
  EXPECT_EQ(body["out"][0]["value"], 1);  // *pError
  // The server's own failed-wait path, which closes both of its events.
  std::string lines;
  for (const json& line : body["debug"]) lines += line.get<std::string>() + "\n";
  EXPECT_NE(lines.find("[WaitForMultipleObjects() Failed]"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[Stop listening notify] [g_hStopQuillon], Close event"), std::string::npos) << lines;
  // Only the keypad's own handle to the key event is open until the stop.
  EXPECT_EQ(ceplat_count(CEPLAT_OPEN_EVENTS), eventsBefore + 1);
}

// A call that may wait is a worker's, whatever the connection it came on:
// while it waits, new connections (taken by the I/O threads in turn) are
// answered, their calls too. A call waits when it blocks, however its name
// is written, or when a device answers after a delay.
TEST_F(EndpointTest, ACallThatMayWaitHoldsUpNoOtherConnection) {
  struct Case {
    const char* what;
    const char* body;
    uint32_t delayMs;  // on \ZVR0:, 0 for none
  } cases[] = {
      {"a wait", R"({"server": "quillonlink", "method": "WaitEvent_QWERTY", "deadlineMs": 1500})", 0},
      {"a wait named with an escape",
       R"({"server": "quillonlink", "method": "WaitEvent\u005fQWERTY", "deadlineMs": 1500})", 0},
      {"a slow driver", R"({"server": "hivegate", "method": "QueryDriverDword"})", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Send("POST", "/api/call", R"({"server": "quillonlink", "method": "StartEvent"})").first, 200);
    if (c.delayMs != 0) {
      ASSERT_EQ(handset_set_fault("\\ZVR0:", 0, 0, c.delayMs), 0u);
    }
    std::atomic<bool> done{false};
    std::thread slow([&] {
      httplib::Client client("127.0.0.1", m_port);
      client.set_read_timeout(10);
      auto r = client.Post("/api/call", Auth(), c.body, "application/json");
      EXPECT_TRUE(r && r->status == 200);
      done = true;
    });
    // Until the slow call is being made.
    for (int i = 0; i < 200 && ceplat_count(CEPLAT_BLOCKED_WAITS) == 0 && c.delayMs == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 8; ++i) {
      httplib::Client other("127.0.0.1", m_port);
      other.set_read_timeout(10);
      auto state = other.Get("/api/state", Auth());
      ASSERT_TRUE(state && state->status == 200);
      auto call = other.Post("/api/call", Auth(), R"({"server": "quillonlink", "method": "GetSensor", "args": [1]})",
                             "application/json");
      ASSERT_TRUE(call && call->status == 200);
      EXPECT_FALSE(done) << "connection " << i << " was answered only after the slow call";
    }
    slow.join();
    EXPECT_EQ(handset_clear_fault("\\ZVR0:"), 0u);
    ASSERT_EQ(Send("POST", "/api/call", R"({"server": "quillonlink", "method": "EndEvent"})").first, 200);
    ASSERT_EQ(Send("POST", "/api/call", R"({"server": "quillonlink", "method": "WaitEvent_QWERTY", "deadlineMs": 100})")
                  .first,
              200);
  }
}

// Makes calls through both servers and looks at their effect from the outside as well: in the
// handset's registry, after a device is removed, and in whether the servers can be unloaded
// afterwards.
TEST_F(EndpointTest, ACallIsMadeOnTheProcesssServersAndAnswersItsOutParametersAndDebugLines) {
  // The argument is a JSON number here, while the RegistrySetDword call below passes its number as
  // the text "7"; both forms are accepted for a numeric parameter.
  auto [status, body] = Send("POST", "/api/call", R"({"server": "quillonlink", "method": "GetSensor", "args": [2]})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["hresult"]["name"], "S_OK");
  // Sensor 2 answers 1, the same value the state lists for it. "written" tells that the method did
  // fill in the parameter.
  EXPECT_EQ(body["out"][0], json({{"name", "*pEnable"}, {"type", "DWORD"}, {"written", true}, {"value", 1}}));
  EXPECT_FALSE(body["debug"].empty());

  // The registry methods within the endpoint's one Initialize, with no
  // bracket of their own; the value lands in the handset's registry.
  std::tie(status, body) = Send(
      "POST", "/api/call",
      R"({"server": "hivegate", "method": "RegistrySetDword", "args": ["HKCU", "Software\\Demo", "Counter", "7"]})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["hresult"]["name"], "S_OK") << body.dump();
  EXPECT_FALSE(body.contains("initialize"));
  EXPECT_FALSE(body.contains("uninitialize"));
  uint32_t value = 0;
  // Reads the value directly from the handset and not through the endpoint. Root 1 is the one the
  // call named HKCU.
  EXPECT_EQ(handset_get_dword(1, "Software\\Demo", "Counter", &value), 0u);
  EXPECT_EQ(value, 7u);

  // Without the version driver the version falls back, as the server does.
  EXPECT_EQ(Send("POST", "/api/devices/remove", R"({"name": "\\ZVV0:"})").first, 200);
  std::tie(status, body) =
      Send("POST", "/api/call", R"({"server": "hivegate", "method": "GetVersionInfo", "args": ["Radio"]})");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["hresult"]["name"], "S_OK") << body.dump();

  // Between calls the endpoint holds no object: an application's check
  // that the servers may unload is as its own objects leave it.
  for (const char* library : {QUILLONLINK_LIBRARY, HIVEGATE_LIBRARY}) {
    comhost::ServerModule module;
    std::string error;
    ASSERT_TRUE(module.Load(library, error)) << error;
    // S_OK means that the library has no live object or lock left, so one object still held by the
    // endpoint would turn this into S_FALSE.
    EXPECT_EQ(module.CanUnloadNow(), S_OK) << library;
  }
}

// Reads what a raw socket got within `ms` milliseconds.
std::string ReadFor(int fd, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // Each recv gives up after 100 ms, so the deadline is looked at again even when nothing
    // arrives. A timeout gives a negative result and the loop simply goes on.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  return got;
}

// Reads until `text` is in, or the suite's wait limit passes.
std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) got += ReadFor(fd, 200);
  return got;
}

// The debug output's stream on a connection of its own, asked for with the
// token; the socket, read by the caller.
class LogStreamTest : public EndpointTest {
 protected:
  int OpenLog() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    std::string request = "GET /api/log?token=" + m_token + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    return fd;
  }

  // The events' data of a stream's text, in order.
  static std::vector<json> Events(const std::string& stream) {
    std::vector<json> events;
    for (size_t at = stream.find("\ndata: "); at != std::string::npos; at = stream.find("\ndata: ", at + 1)) {
      size_t start = at + 7;
      events.push_back(json::parse(stream.substr(start, stream.find('\n', start) - start), nullptr, false));
    }
    return events;
  }
};

TEST_F(LogStreamTest, ANewLogClientFirstGetsWhatWasWrittenBeforeItMarkedAsBacklog) {
  auto open = [&] { return OpenLog(); };
  // The line has reached the first client, so the pump has moved it and
  // keeps it for those who come later.
  int first = open();
  ASSERT_NE(ReadUntil(first, "text/event-stream").find("text/event-stream"), std::string::npos);
  NKDbgPrintfW(u"written before the second client");
  std::string seen = ReadUntil(first, "written before the second client");
  ASSERT_NE(seen.find("written before the second client"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\"backlog\""), std::string::npos) << "a live line is not backlog";

  int second = open();
  std::string got = ReadUntil(second, "written before the second client");
  size_t at = got.find("written before the second client");
  ASSERT_NE(at, std::string::npos) << got;
  size_t start = got.rfind("data: ", at);
  json event = json::parse(got.substr(start + 6, got.find('\n', start) - start - 6), nullptr, false);
  EXPECT_EQ(event["backlog"], true) << event.dump();
  // A line past the stated length reaches a client cut there, and marked.
  std::u16string longLine(10000, u'x');
  NKDbgPrintfW(u"long %s", longLine.c_str());
  got = ReadUntil(second, "[cut]");
  at = got.find("[cut]");
  ASSERT_NE(at, std::string::npos) << got.size();
  start = got.rfind("data: ", at);
  event = json::parse(got.substr(start + 6, got.find('\n', start) - start - 6), nullptr, false);
  EXPECT_EQ(event["text"], "long " + std::string(4096 - 5, 'x') + " [cut]");
  // Live lines follow it, unmarked.
  NKDbgPrintfW(u"written after both came");
  got = ReadUntil(second, "written after both came");
  at = got.find("written after both came");
  ASSERT_NE(at, std::string::npos) << got;
  start = got.rfind("data: ", at);
  event = json::parse(got.substr(start + 6, got.find('\n', start) - start - 6), nullptr, false);
  EXPECT_FALSE(event.contains("backlog")) << event.dump();
  ::close(first);
  ::close(second);
}

// Takes the JSON out of the page's script element as a browser would find it, and checks that the
// state, the keys and the methods are all in it, so the page need not ask for them before it
// draws.
TEST_F(EndpointTest, ThePanelPageComesWithTheStateKeysAndMethodsForItsFirstPaint) {
  auto r = m_client->Get("/?token=" + m_token, Auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The pattern leaves out the tag's closing bracket, so further attributes may follow the id; the
  // search for '>' below finds the real end of the tag.
  size_t at = r->body.find("<script type=\"application/json\" id=\"initial\"");
  ASSERT_NE(at, std::string::npos);
  // The element ends at the first "</script>", so that text must not appear within the JSON
  // itself.
  size_t begin = r->body.find('>', at) + 1, end = r->body.find("</script>", begin);
  json initial = json::parse(r->body.substr(begin, end - begin), nullptr, false);
  ASSERT_TRUE(initial.is_object()) << r->body.substr(begin, 200);
  EXPECT_TRUE(initial["state"].contains("keyboard")) << initial.dump();
  EXPECT_FALSE(initial["keys"]["keys"].empty());
  EXPECT_TRUE(initial["methods"].contains("roots"));
}

TEST_F(LogStreamTest, TheLogStreamsEachLineWithItsServerAndAStalledClientLosesLinesNotTheWriter) {
  // A client that asks for the stream and then stops reading, with a small
  // receive buffer so that it fills soon.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(m_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string request = "GET /api/log?token=" + m_token + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string head = ReadUntil(fd, "text/event-stream");
  ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;

  // A line of QuillonLink's, through a call.
  auto [status, body] =
      Send("POST", "/api/call", R"({"server": "quillonlink", "method": "DebugOutput", "args": ["from the test"]})");
  ASSERT_EQ(status, 200) << body.dump();
  std::string got = ReadUntil(fd, "from the test");
  size_t at = got.find("from the test");
  ASSERT_NE(at, std::string::npos) << got;
  size_t start = got.rfind("data: ", at);
  json event = json::parse(got.substr(start + 6, got.find('\n', start) - start - 6), nullptr, false);
  EXPECT_EQ(event["server"], "quillonlink") << event.dump();
  EXPECT_TRUE(event["thread"].is_number() && event["time"].is_number() && event["seq"].is_number()) << event.dump();

  // Far more lines than the client's queue and socket hold: every write
  // returns (a blocked one would hang the test), and the client is told.
  const int kLines = 20000;
  for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"line %d of a flood written while the client reads nothing", i);
  // The event is whole once its data line has ended.
  const std::string kDropped = "event: dropped\ndata: ";
  std::string rest;
  size_t dropped = std::string::npos, end = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitLimitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    rest += ReadFor(fd, 200);
    dropped = rest.find(kDropped);
    if (dropped != std::string::npos) end = rest.find('\n', dropped + kDropped.size());
    if (end != std::string::npos) break;
  }
  ASSERT_NE(end, std::string::npos) << rest.size() << " bytes, no whole dropped event";
  json count = json::parse(rest.substr(dropped + kDropped.size(), end - dropped - kDropped.size()), nullptr, false);
  ASSERT_TRUE(count.is_object() && count["dropped"].is_number_unsigned()) << count.dump();
  EXPECT_GT(count["dropped"].get<unsigned long>(), 0u) << count.dump();
  EXPECT_NE(rest.find("\"server\":\"other\""), std::string::npos) << "the test's own lines are of no server";
  ::close(fd);
}

// A new client's backlog is exactly the last 500 lines the pump moved, in
// the order they were written, none twice.
TEST_F(LogStreamTest, ANewLogClientsBacklogIsTheLast500LinesInOrderEachOnce) {
  int first = OpenLog();
  ASSERT_NE(ReadUntil(first, "text/event-stream").find("text/event-stream"), std::string::npos);
  for (int i = 1; i <= 600; ++i) NKDbgPrintfW(u"backlog line %d.", i);
  // The first client has the last of them: the pump has moved them all.
  ASSERT_NE(ReadUntil(first, "backlog line 600.").find("backlog line 600."), std::string::npos);

  int second = OpenLog();
  std::string got = ReadUntil(second, "backlog line 600.");
  std::vector<std::string> backlog;
  for (const json& event : Events(got))
    if (event.value("backlog", false)) backlog.push_back(event["text"]);
  std::vector<std::string> expected;
  for (int i = 101; i <= 600; ++i) expected.push_back("backlog line " + std::to_string(i) + ".");
  EXPECT_EQ(backlog, expected);
  ::close(first);
  ::close(second);
}

// The bound on a client's queue is on what it holds at once: a client that
// keeps up gets every line long after far more than that bound (4 MiB) has
// passed through its queue.
TEST_F(LogStreamTest, AClientThatKeepsUpGetsEveryLineLongAfterMoreThanTheQueuesBoundHasPassed) {
  int fd = OpenLog();
  ASSERT_NE(ReadUntil(fd, "text/event-stream").find("text/event-stream"), std::string::npos);
  const std::u16string filler(4000, u'f');
  // 10 rounds of 200 lines of 4,000 bytes: 8 MB, each round read before the next.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 200; ++i) NKDbgPrintfW(u"%s round %d line %d.", filler.c_str(), round, i);
    const std::string last = "round " + std::to_string(round) + " line 199.";
    std::string got = ReadUntil(fd, last);
    ASSERT_NE(got.find(last), std::string::npos) << got.size() << " bytes, without the round's last line";
    ASSERT_EQ(got.find("event: dropped"), std::string::npos) << "a client that keeps up lost lines";
  }
  ::close(fd);
}

// A dword whose data is not four bytes is no number the drivers read,
// whether it came from the file or was set since.
TEST_F(EndpointTest, ADwordOfOtherThanFourBytesIsATypeMismatchToTheDriversHoweverItCame) {
  // The default profile, whose class keys the call needs, with a key of the test's.
  const std::string kFile = RegistryText() + "\r\n[HKEY_CURRENT_USER\\Software\\Demo]\r\n";
  const struct {
    const char* name;
    const char* path;
    std::string body;
  } rows[] = {
      {"from the file", "/api/registry", kFile + "\"Short\"=hex(4):01,02,03\r\n"},
      {"set through the endpoint", "/api/registry/value",
       R"({"root": "HKCU", "key": "Software\\Demo", "name": "Short", "type": 4, "hex": "010203"})"},
      {"five bytes set through the endpoint", "/api/registry/value",
       R"({"root": "HKCU", "key": "Software\\Demo", "name": "Short", "type": 4, "hex": "0102030405"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(Send("PUT", "/api/registry", kFile).first, 200);
    ASSERT_EQ(Send("PUT", row.path, row.body).first, 200);
    auto [status, body] =
        Send("POST", "/api/call",
             R"({"server": "hivegate", "method": "RegistryGetDword", "args": ["HKCU", "Software\\Demo", "Short"]})");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["out"][0]["written"], false) << body.dump();
    EXPECT_EQ(body["out"][1]["value"], 0) << body.dump();
    ASSERT_FALSE(body["debug"].empty());
    EXPECT_TRUE(body["debug"].back().get<std::string>().ends_with("RegistryGetDword Error code = 1629")) << body.dump();
  }
}

}  // namespace
