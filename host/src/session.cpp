// The session of the handset command; see session.h.
#include "session.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "handset.h"
#include "report.h"

namespace host {

namespace {

thread_local std::vector<std::string>* t_lines = nullptr;
thread_local std::string t_label = "debug";

void Sink(void*, const WCHAR* text, size_t length) {
  // Trace lines end with CR LF of their own; a printed line ends once.
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  std::string line = ceplat::ToUtf8(ceplat::WStringView(text, length));
  if (t_lines != nullptr) {
    t_lines->push_back(std::move(line));
    return;
  }
  Report::StrayDebug(t_label, line);
}

std::string Directory(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ExecutableDirectory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return Directory(buf);
}

}  // namespace

void DebugLines::Install() { ceplat::SetDebugSink(Sink, nullptr); }
void DebugLines::Uninstall() { ceplat::SetDebugSink(nullptr, nullptr); }

void DebugLines::Collect() {
  static thread_local std::vector<std::string> lines;
  lines.clear();
  t_lines = &lines;
}

std::vector<std::string> DebugLines::Take() {
  std::vector<std::string> out;
  if (t_lines != nullptr) out.swap(*t_lines);
  t_lines = nullptr;
  return out;
}

void DebugLines::Label(const std::string& label) { t_label = label; }

server_calls::CallResult Run(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                             const std::vector<server_calls::ArgValue>& args) {
  DebugLines::Collect();
  server_calls::CallResult result;
  try {
    result = server_calls::Invoke(server, itf, method, args);
  } catch (...) {
    DebugLines::Take();
    throw;
  }
  result.debugLines = DebugLines::Take();
  return result;
}

server_calls::CallResult Call(server_calls::Server server, IUnknown* itf, const server_calls::MethodInfo& method,
                              const std::vector<server_calls::ArgValue>& args, const std::string& thread) {
  server_calls::CallResult result = Run(server, itf, method, args);
  Report::Call(result, thread);
  return result;
}

server_calls::CallResult Call(server_calls::Server server, IUnknown* itf, const std::string& method,
                              const std::vector<std::string>& args, const std::string& thread) {
  const server_calls::MethodInfo* info = server_calls::FindMethod(server, method);
  if (info == nullptr)
    throw server_calls::CallError(std::string(server_calls::InterfaceName(server)) + " has no method '" + method + "'");
  return Call(server, itf, *info, server_calls::ParseArguments(*info, args), thread);
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

Session::~Session() { Stop(); }

void Session::Stop() {
  if (m_started) handset_stop();
  m_started = false;
}

bool Session::Start(const std::string& profile, std::string& error) {
  char message[512] = "";
  uint32_t rc;
  if (profile.empty()) {
    rc = handset_start(nullptr, message, sizeof(message));
  } else {
    // A profile whose changes could not be kept is refused before any call.
    if (handset_check_profile(profile.c_str(), message, sizeof(message)) != ERROR_SUCCESS) {
      error = message;
      return false;
    }
    rc = handset_start(profile.c_str(), message, sizeof(message));
    if (rc == ERROR_FILE_NOT_FOUND) {
      std::cerr << "handset: " << profile << " does not exist yet; starting from the default profile" << std::endl;
      rc = handset_start(nullptr, message, sizeof(message));
      m_create = true;
    }
  }
  if (rc != ERROR_SUCCESS) {
    error = message;
    return false;
  }
  m_profile = profile;
  m_started = true;
  return true;
}

bool Session::Save(std::string& error, std::string* summary) {
  uint32_t changes = m_started ? handset_unsaved_changes() : 0;
  if (m_profile.empty() || (!m_create && changes == 0)) {
    if (summary != nullptr)
      *summary = m_profile.empty() ? "nothing saved (no --registry profile)" : "nothing to save in " + m_profile;
    return true;
  }
  char message[512] = "";
  if (handset_save(m_profile.c_str(), message, sizeof(message)) != ERROR_SUCCESS) {
    error = message;
    return false;
  }
  if (summary != nullptr) {
    *summary = "saved " + std::to_string(changes) + (changes == 1 ? " changed value" : " changed values") + " to " +
               m_profile;
    if (m_create) *summary += " (created)";
  }
  m_create = false;
  return true;
}

bool Session::LoadServers(std::string& error) { return m_servers.Load(ExecutableDirectory() + "/../lib", error); }

IQuillonLink* Session::CreateQuillonLink() {
  std::string error;
  return static_cast<IQuillonLink*>(m_servers.Create(server_calls::Server::QuillonLink, error).Release());
}

IHivegate* Session::CreateHivegate() {
  std::string error;
  return static_cast<IHivegate*>(m_servers.Create(server_calls::Server::Hivegate, error).Release());
}

}  // namespace host
