// The call library's own rules: the one number parser, a call's JSON read
// back into the same text the command prints, a malformed answer refused as
// a CallError and nothing else, and the Hivegate bracket a host keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_calls.h"
#include "server_set.h"

namespace {

using server_calls::CallError;
using server_calls::Server;

// A leading zero has no effect, so "010" is 10 and not the octal 8, and "09" is a number although
// 9 is no octal digit. The prefix may be 0x or 0X. Both spellings of the largest value, 4294967295
// and 0xFFFFFFFF, still fit, and one more in either base is refused.
TEST(CallLibrary, NumbersAreDecimalOrHexadecimalNeverOctalAndFitIn32Bits) {
  const struct {
    const char* text;
    DWORD value;
  } good[] = {{"0", 0},
              {"010", 10},
              {"09", 9},
              {"0x10", 16},
              {"0X1f", 31},
              {"4294967295", 0xFFFFFFFF},
              {"0xFFFFFFFF", 0xFFFFFFFF}};
  for (const auto& row : good) EXPECT_EQ(server_calls::ParseDword(row.text, "n"), row.value) << row.text;
  const char* bad[] = {
      "",             // nothing
      "0x",           // a prefix alone
      "-1",           // no sign
      "+1",           // no sign
      "1.5",          // whole numbers only
      "12x",          // trailing text
      "4294967296",   // past 32 bits
      "0x100000000",  // past 32 bits
      " 1",           // no blanks
  };
  for (const char* text : bad) EXPECT_THROW(server_calls::ParseDword(text, "n"), CallError) << "'" << text << "'";
}

// Builds a result by hand, without a server, so that one value holds the cases that are hard to
// print: a quote and a backslash in arguments, a control character in a debug line, text outside
// ASCII, a text without its terminating zero and an out-parameter that was not written. The
// malformed-answer test starts from the same value.
server_calls::CallResult GetString() {
  // The pointer is used unchecked, so the name must be one that FindMethod knows.
  const server_calls::MethodInfo& method = *server_calls::FindMethod(Server::Hivegate, "RegistryGetString");
  server_calls::CallResult r;
  r.server = Server::Hivegate;
  r.method = method.name;
  r.argSpecs = method.args;
  // The root goes in by name, and the printed call shows it as dwRootIndex=1.
  r.args = server_calls::ParseArguments(method, {"HKCU", "Software\\Demo", "Na\"me"});
  r.hr = S_OK;
  r.hrName = "S_OK";
  r.debugLines = {"a line with an \x1b escape"};
  // The third field tells whether the parameter was written, and the last whether its text had a
  // terminating zero. The second row is not written, so its zero must not be printed as a value.
  r.outs = {{"pszValue", server_calls::OutKind::Text, true, 0, 0, "t\xC3\xA9xt", false},
            {"*pResult", server_calls::OutKind::Dword, false, 0, 0, "", true}};
  return r;
}

TEST(CallLibrary, ACallsJsonReadsBackToTheSameTextTheCommandPrints) {
  server_calls::CallResult original = GetString();
  std::string text = server_calls::RenderText(original);
  // Backslashes and quotes are escaped and the control character becomes \x1B, while the UTF-8
  // bytes of the text pass unchanged.
  EXPECT_EQ(text,
            "IHivegate::RegistryGetString(dwRootIndex=1, pszSubKey=\"Software\\\\Demo\", pszValueName=\"Na\\\"me\")\n"
            "    debug: a line with an \\x1B escape\n"
            "  pszValue = \"t\xC3\xA9xt\" (no terminating zero)\n"
            "  *pResult = (not written)\n"
            "  -> S_OK (0x00000000)\n");
  // Comparing the printed text finds any loss in the JSON that a user of the command could see.
  EXPECT_EQ(server_calls::RenderText(server_calls::FromJsonValue(server_calls::ToJsonValue(original))), text);
  // rfind with position 0 gives 0 only when the text starts with the prefix.
  EXPECT_EQ(server_calls::RenderText(original, "monitor").rfind("[monitor] IHivegate::", 0), 0u);
}

TEST(CallLibrary, AMalformedCallAnswerIsACallErrorNeverAnotherException) {
  nlohmann::json good = server_calls::ToJsonValue(GetString());
  // Each call copies the good answer and replaces one place in it, so a row's refusal can come
  // only from that place.
  auto with = [&](const char* pointer, nlohmann::json value) {
    nlohmann::json j = good;
    j[nlohmann::json::json_pointer(pointer)] = std::move(value);
    return j;
  };
  const struct {
    const char* why;
    nlohmann::json answer;
  } rows[] = {
      {"not an object", nlohmann::json::array()},
      {"interface of another type", with("/interface", 5)},
      {"unknown method", with("/method", "Nope")},
      {"arguments not an array", with("/arguments", "x")},
      {"a root argument as text", with("/arguments/0/value", "1")},
      {"a root argument past 32 bits", with("/arguments/0/value", 1ull << 40)},
      {"hresult of another type", with("/hresult", "S_OK")},
      {"hresult value negative", with("/hresult/value", -1)},
      {"an out-parameter short", with("/out", nlohmann::json::array())},
      {"a text out-parameter as a number", with("/out/0/value", 5)},
      {"a dword out-parameter as text", with("/out/1", {{"written", true}, {"value", "7"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_THROW(server_calls::FromJsonValue(row.answer), CallError);
  }
  // Fields a reader can do without, of the wrong type, are left out.
  server_calls::CallResult read = server_calls::FromJsonValue(with("/debug", 5));
  EXPECT_TRUE(read.debugLines.empty());
  // The name still comes out as S_OK with 5 in its field, so it does not depend on that field
  // being text.
  read = server_calls::FromJsonValue(with("/hresult/name", 5));
  EXPECT_EQ(read.hrName, "S_OK");
}

TEST(CallLibrary, HivegatesRegistryMethodsAreBracketedAndNothingElseIs) {
  std::vector<std::string> made;
  // Stands in for the server: it notes the order of the calls and hands back a result that carries
  // only the method's name.
  auto run = [&](const server_calls::MethodInfo& m, const std::vector<server_calls::ArgValue>&) {
    made.push_back(m.name);
    server_calls::CallResult r;
    r.method = m.name;
    return r;
  };
  const struct {
    Server server;
    const char* method;
    std::vector<std::string> calls;
  } rows[] = {
      {Server::Hivegate, "RegistryGetDword", {"Initialize", "RegistryGetDword", "Uninitialize"}},
      {Server::Hivegate, "RegistrySetString", {"Initialize", "RegistrySetString", "Uninitialize"}},
      {Server::Hivegate, "Initialize", {"Initialize"}},
      {Server::Hivegate, "GetVersionInfo", {"GetVersionInfo"}},
      {Server::QuillonLink, "GetSensor", {"GetSensor"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    made.clear();
    const server_calls::MethodInfo& m = *server_calls::FindMethod(row.server, row.method);
    std::vector<server_calls::ArgValue> args(m.args.size());
    server_calls::HostCall call = server_calls::CallAsHostsDo(row.server, m, args, run);
    EXPECT_EQ(made, row.calls);
    // Only the bracketed rows list three calls, and only they have an Initialize result to report.
    EXPECT_EQ(call.initialize.has_value(), row.calls.size() == 3);
    // The result handed back is that of the method asked for, although Uninitialize ran after it.
    EXPECT_EQ(call.call.method, row.method);
  }
}

}  // namespace
