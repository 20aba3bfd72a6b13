// Test support for Hivegate: the fixture that creates a CHivegate through the
// exports and leaves the module's count at 0, and the trace-line reader.
#ifndef HIVEGATE_SUPPORT_H
#define HIVEGATE_SUPPORT_H

#include <fstream>
#include <regex>

#include "hivegate.h"
#include "test_support.h"

namespace testsupport {

class HivegateTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_gate = NewObject<IHivegate>(ServerLibrary::Hivegate(), CLSID_Hivegate, IID_IHivegate);
    ASSERT_TRUE(m_gate);
  }
  void TearDown() override {
    // Back to a count of 0, from above or from below.
    LONG count = 0;
    m_gate->Initialize(&count);
    while (count > 1) m_gate->Uninitialize(&count);
    while (count < 1) m_gate->Initialize(&count);
    m_gate->Uninitialize(&count);
    EXPECT_EQ(count, 0);
    m_gate.Reset();
    ServerTest::TearDown();
  }

  LONG Init() {
    LONG count = 0;
    m_gate->Initialize(&count);
    return count;
  }
  LONG Uninit() {
    LONG count = 0;
    m_gate->Uninitialize(&count);
    return count;
  }

 public:
  ComPtr<IHivegate> m_gate;
};

// One of the four registry methods, picked by k % 4, on a fixed value; true
// when it returned S_OK with *pResult 1.
inline bool CallRegistryMethod(IHivegate* gate, int k) {
  DWORD dwValue = 0, dwResult = 0;
  WCHAR szValue[HG_TEXT_CCH];
  HRESULT hr = S_OK;
  switch (k % 4) {
    case 0: hr = gate->RegistryGetDword(2, u"k", u"v", &dwValue, &dwResult); break;
    case 1: hr = gate->RegistrySetDword(2, u"k", u"v", 1, &dwResult); break;
    case 2: hr = gate->RegistryGetString(2, u"k", u"v", szValue, &dwResult); break;
    case 3: hr = gate->RegistrySetString(2, u"k", u"v", u"t", &dwResult); break;
  }
  return hr == S_OK && dwResult == 1;
}

// One trace line taken apart.
struct TraceLine {
  std::string level;
  std::string file;
  int line = 0;
  std::string text;
};

// Parses "[K][<level>][ZVR][<file>][<line>] <text>\r\n"; false when the line
// is not of that shape.
inline bool ParseTrace(const std::string& raw, TraceLine& out) {
  static const std::regex shape(R"(^\[K\]\[([EI])\]\[ZVR\]\[([^\]]+)\]\[(\d+)\] (.*)\r\n$)");
  std::smatch m;
  if (!std::regex_match(raw, m, shape)) return false;
  out.level = m[1];
  out.file = m[2];
  out.line = std::stoi(m[3]);
  out.text = m[4];
  return true;
}

// The texts of the trace lines, each prefixed by its level: "E:++LaunchAP.".
inline std::vector<std::string> TraceTexts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& raw : lines) {
    TraceLine t;
    out.push_back(ParseTrace(raw, t) ? t.level + ":" + t.text : "not a trace line: " + raw);
  }
  return out;
}

// The line numbers, in the repository's source file, of the lines holding the
// given text; read from the source itself.
inline std::vector<int> SourceLinesHolding(const std::string& file, const std::string& text) {
  std::ifstream in(std::string(QH_SOURCE_DIR) + "/" + file);
  std::vector<int> numbers;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (line.find(text) != std::string::npos) numbers.push_back(n);
  return numbers;
}

}  // namespace testsupport

#endif  // HIVEGATE_SUPPORT_H
