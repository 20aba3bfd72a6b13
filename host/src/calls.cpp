// One method of either interface, called by name with arguments from the
// command line: "handset quillonlink GetSensor 1".
#include <cstring>
#include <iostream>
#include <map>

#include "session.h"

namespace host {

namespace {

enum class ArgKind { Dword, Root, Text };

struct ArgSpec {
  const char* name;
  ArgKind kind;
};

struct ArgValue {
  DWORD dw = 0;
  ceplat::WString text;
};

// Numbers: decimal or 0x-prefixed hexadecimal, 32 bits.
DWORD ParseDword(const std::string& text, const char* name) {
  const char* s = text.c_str();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == 0) throw CallError{"bad number '" + text + "' for " + name};
  unsigned long long value = 0;
  for (const char* p = s; *p; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') digit = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
    else throw CallError{"bad number '" + text + "' for " + name};
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) throw CallError{"number '" + text + "' for " + name + " does not fit 32 bits"};
  }
  return static_cast<DWORD>(value);
}

// HKLM, HKCU, HKCR, HKU, their full names, or an index (passed on as given).
DWORD ParseRoot(const std::string& text) {
  static const std::map<std::string, DWORD> names = {
      {"hkcr", 0}, {"hkey_classes_root", 0}, {"hkcu", 1}, {"hkey_current_user", 1},
      {"hklm", 2}, {"hkey_local_machine", 2}, {"hku", 3}, {"hkey_users", 3}};
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  auto it = names.find(lower);
  if (it != names.end()) return it->second;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return ParseDword(text, "dwRootIndex");
  throw CallError{"bad root key '" + text + "' (HKLM, HKCU, HKCR, HKU or an index)"};
}

using Invoke = std::function<HRESULT(void* itf, const std::vector<ArgValue>&, std::vector<Output>&)>;

struct MethodSpec {
  const char* name;
  std::vector<ArgSpec> args;
  Invoke invoke;
  const char* help;
};

IQuillonLink* QL(void* p) { return static_cast<IQuillonLink*>(p); }
IHivegate* HG(void* p) { return static_cast<IHivegate*>(p); }

// Out-parameters are preset to 0, as a managed caller's are.
const std::vector<MethodSpec>& QuillonLinkMethods() {
  static const std::vector<MethodSpec> methods = {
      {"GetSensor", {{"dwSensorType", ArgKind::Dword}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwEnable = 0, dwResult = 0;
         HRESULT hr = QL(p)->GetSensor(a[0].dw, &dwEnable, &dwResult);
         out = {{"*pEnable", Dword(dwEnable)}, {"*pResult", Dword(dwResult)}};
         return hr;
       },
       "reads a sensor's switch state"},
      {"SetSensor", {{"dwSensorType", ArgKind::Dword}, {"dwEnable", ArgKind::Dword}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwResult = 0;
         HRESULT hr = QL(p)->SetSensor(a[0].dw, a[1].dw, &dwResult);
         out = {{"*pResult", Dword(dwResult)}};
         return hr;
       },
       "switches a sensor"},
      {"WaitEvent_QWERTY", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwError = 0, dwSlideOut = 0;
         HRESULT hr = QL(p)->WaitEvent_QWERTY(&dwError, &dwSlideOut);
         out = {{"*pError", Dword(dwError)}, {"*pSlideOut", Dword(dwSlideOut)}};
         return hr;
       },
       "waits for a keyboard slide (needs StartEvent in the same process: see 'handset watch')"},
      {"StartEvent", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwError = 0;
         HRESULT hr = QL(p)->StartEvent(&dwError);
         out = {{"*pError", Dword(dwError)}};
         return hr;
       },
       "creates the stop event"},
      {"EndEvent", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwError = 0;
         HRESULT hr = QL(p)->EndEvent(&dwError);
         out = {{"*pError", Dword(dwError)}};
         return hr;
       },
       "signals the stop event"},
      {"IOCTL_RegRead_DeviceInfo", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwError = 0;
         DEVICE_INFO info = {0, 0, 0, 0};
         HRESULT hr = QL(p)->IOCTL_RegRead_DeviceInfo(&dwError, &info);
         out = {{"*pError", Dword(dwError)},
                {"pInfo->dwDeviceType", Dword(info.dwDeviceType)},
                {"pInfo->dwCustomerType", Dword(info.dwCustomerType)},
                {"pInfo->dwHasKeyboard", Dword(info.dwHasKeyboard)},
                {"pInfo->dwHasDualSpeaker", Dword(info.dwHasDualSpeaker)}};
         return hr;
       },
       "reads device type, customer type, keyboard and dual speaker"},
      {"IOCTL_RegRead_QWERTYSlide", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwError = 0, dwValue = 0;
         HRESULT hr = QL(p)->IOCTL_RegRead_QWERTYSlide(&dwError, &dwValue);
         out = {{"*pError", Dword(dwError)}, {"*pValue", Dword(dwValue)}};
         return hr;
       },
       "reads whether the keyboard is slid out"},
      {"DebugOutput", {{"pszText", ArgKind::Text}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>&) {
         return QL(p)->DebugOutput(a[0].text.c_str());
       },
       "writes a text to the debug output"},
  };
  return methods;
}

const std::vector<MethodSpec>& HivegateMethods() {
  static const std::vector<ArgSpec> kKey = {
      {"dwRootIndex", ArgKind::Root}, {"pszSubKey", ArgKind::Text}, {"pszValueName", ArgKind::Text}};
  auto with = [](std::vector<ArgSpec> args, ArgSpec extra) {
    args.push_back(extra);
    return args;
  };
  static const std::vector<MethodSpec> methods = {
      {"RegistryGetDword", kKey,
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwValue = 0, dwResult = 0;
         HRESULT hr = HG(p)->RegistryGetDword(a[0].dw, a[1].text.c_str(), a[2].text.c_str(), &dwValue, &dwResult);
         out = {{"*pValue", Dword(dwValue)}, {"*pResult", Dword(dwResult)}};
         return hr;
       },
       "reads a 32-bit registry value"},
      {"RegistrySetDword", with(kKey, {"dwValue", ArgKind::Dword}),
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwResult = 0;
         HRESULT hr = HG(p)->RegistrySetDword(a[0].dw, a[1].text.c_str(), a[2].text.c_str(), a[3].dw, &dwResult);
         out = {{"*pResult", Dword(dwResult)}};
         return hr;
       },
       "writes a 32-bit registry value"},
      {"RegistryGetString", kKey,
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         WCHAR szValue[HG_TEXT_CCH] = {0};
         DWORD dwResult = 0;
         HRESULT hr = HG(p)->RegistryGetString(a[0].dw, a[1].text.c_str(), a[2].text.c_str(), szValue, &dwResult);
         out = {{"pszValue", Text(szValue)}, {"*pResult", Dword(dwResult)}};
         return hr;
       },
       "reads a text registry value"},
      {"RegistrySetString", with(kKey, {"pszValue", ArgKind::Text}),
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwResult = 0;
         HRESULT hr =
             HG(p)->RegistrySetString(a[0].dw, a[1].text.c_str(), a[2].text.c_str(), a[3].text.c_str(), &dwResult);
         out = {{"*pResult", Dword(dwResult)}};
         return hr;
       },
       "writes a text registry value"},
      {"Initialize", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         LONG count = 0;
         HRESULT hr = HG(p)->Initialize(&count);
         out = {{"*pCount", std::to_string(count)}};
         return hr;
       },
       "counts an initialisation (registry methods need one)"},
      {"Uninitialize", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         LONG count = 0;
         HRESULT hr = HG(p)->Uninitialize(&count);
         out = {{"*pCount", std::to_string(count)}};
         return hr;
       },
       "takes back an initialisation"},
      {"QueryDriverDword", {},
       [](void* p, const std::vector<ArgValue>&, std::vector<Output>& out) {
         DWORD dwValue = 0;
         HRESULT hr = HG(p)->QueryDriverDword(&dwValue);
         out = {{"*pValue", Dword(dwValue)}};
         return hr;
       },
       "reads the registry driver's 32-bit value"},
      {"GetVersionInfo", {{"pszSearchKey", ArgKind::Text}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         WCHAR szData[HG_TEXT_CCH] = {0};
         DWORD dwResult = 0;
         HRESULT hr = HG(p)->GetVersionInfo(a[0].text.c_str(), szData, &dwResult);
         out = {{"pszData", Text(szData)}, {"*pResult", Dword(dwResult)}};
         return hr;
       },
       "reads a version text by search key"},
      {"IsAPNeedUpdate", {{"pszApp", ArgKind::Text}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwExist = 0;
         HRESULT hr = HG(p)->IsAPNeedUpdate(a[0].text.c_str(), &dwExist);
         out = {{"*pExist", Dword(dwExist)}};
         return hr;
       },
       "asks whether an application exists"},
      {"LaunchAP", {{"pszApp", ArgKind::Text}},
       [](void* p, const std::vector<ArgValue>& a, std::vector<Output>& out) {
         DWORD dwResult = 0;
         HRESULT hr = HG(p)->LaunchAP(a[0].text.c_str(), &dwResult);
         out = {{"*pResult", Dword(dwResult)}};
         return hr;
       },
       "launches an application"},
  };
  return methods;
}

const std::vector<MethodSpec>& Methods(const std::string& server) {
  return server == "quillonlink" ? QuillonLinkMethods() : HivegateMethods();
}

std::string Signature(const MethodSpec& m) {
  std::string s = m.name;
  for (const ArgSpec& a : m.args) s += std::string(" <") + a.name + ">";
  return s;
}

bool IsRegistryMethod(const std::string& name) { return name.rfind("Registry", 0) == 0; }

// The method of this name, or null.
const MethodSpec* FindMethod(const std::string& server, const std::string& name) {
  for (const MethodSpec& m : Methods(server))
    if (name == m.name) return &m;
  return nullptr;
}

// The arguments parsed for the method; throws CallError naming the problem.
std::vector<ArgValue> ParseArguments(const MethodSpec& method, const std::vector<std::string>& args) {
  if (args.size() != method.args.size())
    throw CallError{std::string(method.name) + " takes " + std::to_string(method.args.size()) + " argument" +
                    (method.args.size() == 1 ? "" : "s") + ", got " + std::to_string(args.size()) + ": " +
                    Signature(method)};
  std::vector<ArgValue> values(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    switch (method.args[i].kind) {
      case ArgKind::Dword: values[i].dw = ParseDword(args[i], method.args[i].name); break;
      case ArgKind::Root: values[i].dw = ParseRoot(args[i]); break;
      case ArgKind::Text: values[i].text = ceplat::FromUtf8(args[i]); break;
    }
  }
  return values;
}

HRESULT PrintAndInvoke(const std::string& server, void* itf, const MethodSpec& method, const std::vector<ArgValue>& values) {
  std::string call = std::string(server == "quillonlink" ? "IQuillonLink::" : "IHivegate::") + method.name + "(";
  for (size_t i = 0; i < method.args.size(); ++i) {
    if (i) call += ", ";
    call += std::string(method.args[i].name) + "=" +
            (method.args[i].kind == ArgKind::Text ? Text(values[i].text.c_str()) : Dword(values[i].dw));
  }
  call += ")";
  return PrintCall(call, [&](std::vector<Output>& out) { return method.invoke(itf, values, out); });
}

}  // namespace

HRESULT CallMethod(const std::string& server, void* itf, const std::string& name,
                   const std::vector<std::string>& args) {
  const MethodSpec* method = FindMethod(server, name);
  if (method == nullptr) throw CallError{"no method " + name};
  return PrintAndInvoke(server, itf, *method, ParseArguments(*method, args));
}

bool KnownServer(const std::string& server) { return server == "quillonlink" || server == "hivegate"; }

void PrintMethods(const std::string& server) {
  std::cout << "usage: handset [--registry FILE.reg] " << server << " <Method> [args...]\n\n"
            << "Methods of " << (server == "quillonlink" ? "IQuillonLink" : "IHivegate") << ":\n";
  for (const MethodSpec& m : Methods(server)) {
    std::string sig = Signature(m);
    std::cout << "  " << sig << std::string(sig.size() < 62 ? 62 - sig.size() : 1, ' ') << m.help << "\n";
  }
  std::cout << "\nNumbers are decimal or 0x-hexadecimal; root keys are HKLM, HKCU, HKCR, HKU or an index.\n";
  if (server == "hivegate")
    std::cout << "The registry methods are called between an Initialize and an Uninitialize, as an\n"
                 "application does; both are printed.\n";
}

int RunCall(Session& session, const std::string& server, const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "handset: name a method of " << server << " (handset " << server << " --help)" << std::endl;
    return 2;
  }
  const MethodSpec* method = FindMethod(server, args[0]);
  if (method == nullptr) {
    std::cerr << "handset: " << (server == "quillonlink" ? "IQuillonLink" : "IHivegate") << " has no method '"
              << args[0] << "' (handset " << server << " --help)" << std::endl;
    return 2;
  }
  std::vector<ArgValue> values;
  try {
    values = ParseArguments(*method, std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const CallError& e) {
    std::cerr << "handset: " << e.message << std::endl;
    return 2;
  }

  std::string error;
  if (!session.LoadServers(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  if (server == "quillonlink") {
    comhost::ComPtr<IQuillonLink> link(session.CreateQuillonLink());
    if (!link) {
      std::cerr << "handset: QuillonLink could not be created" << std::endl;
      return 1;
    }
    PrintAndInvoke(server, link.Get(), *method, values);
  } else {
    comhost::ComPtr<IHivegate> gate(session.CreateHivegate());
    if (!gate) {
      std::cerr << "handset: Hivegate could not be created" << std::endl;
      return 1;
    }
    bool bracket = IsRegistryMethod(method->name);
    if (bracket) CallMethod(server, gate.Get(), "Initialize", {});
    PrintAndInvoke(server, gate.Get(), *method, values);
    if (bracket) CallMethod(server, gate.Get(), "Uninitialize", {});
  }
  if (!session.Save(error)) {
    std::cerr << "handset: " << error << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace host
