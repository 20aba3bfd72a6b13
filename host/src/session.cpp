// The session of the handset command; see session.h.
#include "session.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "debug_lines.h"
#include "handset.h"
#include "report.h"

namespace host {

// Runs a verb between the start and the stop of the handset. Start falls back to the default
// profile when the file is missing, and Save writes back only when there is something to write.
// m_started guards the stop, so the destructor does nothing after an explicit Stop. Save belongs
// before Stop, since a stopped session counts no changes.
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
      // Remembers that the file is still to be made, so that Save writes it even without changes.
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

bool Session::LoadSnapshot(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (!in || !(text << in.rdbuf())) {
    error = "cannot read the snapshot '" + path + "'";
    return false;
  }
  char message[1024] = "";
  if (handset_load_snapshot(text.str().c_str(), path.c_str(), message, sizeof(message)) != HANDSET_OK) {
    error = message;
    return false;
  }
  return true;
}

bool Session::Save(std::string& error, std::string* summary) {
  uint32_t changes = m_started ? handset_unsaved_changes() : 0;
  // An existing profile with 0 changes is not written; one still to be created is, and the summary
  // then begins "saved 0 changed values".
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
    *summary =
        "saved " + std::to_string(changes) + (changes == 1 ? " changed value" : " changed values") + " to " + m_profile;
    if (m_create) *summary += " (created)";
  }
  // Cleared only after a successful write, so a retry after a failure still counts as the
  // creation.
  m_create = false;
  return true;
}

std::vector<comhost::ComPtr<IUnknown>> Session::Objects(std::initializer_list<server_calls::Server> servers,
                                                        std::string& error) {
  std::vector<comhost::ComPtr<IUnknown>> objects;
  for (server_calls::Server server : servers) {
    objects.push_back(m_servers.Create(server, error));
    if (!objects.back()) {
      // Drops the objects already made too, so that an empty result alone tells the caller of a
      // failure.
      objects.clear();
      break;
    }
  }
  return objects;
}

int RunOnHandset(const std::string& profile, Report& report, const std::function<int(Session&)>& verb) {
  return RunOnHandset(profile, "", report, verb);
}

int RunOnHandset(const std::string& profile, const std::string& snapshot, Report& report,
                 const std::function<int(Session&)>& verb) {
  Session session;
  std::string error;
  if (!session.Start(profile, error) || (!snapshot.empty() && !session.LoadSnapshot(snapshot, error))) {
    report.Error(error);
    return 1;
  }
  DebugLines::Install(report);
  int status = verb(session);
  session.Stop();
  DebugLines::Uninstall();
  return status;
}

}  // namespace host
