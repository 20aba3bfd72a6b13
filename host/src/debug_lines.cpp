// The command's debug-line collection; see debug_lines.h.
#include "debug_lines.h"

#include "ceplatform_ext.h"
#include "report.h"

namespace host {

namespace {

thread_local std::vector<std::string>* t_lines = nullptr;
thread_local std::string t_label = "debug";

void Sink(void* context, const WCHAR* text, size_t length) {
  // Trace lines end with CR LF of their own; a printed line ends once.
  while (length > 0 && (text[length - 1] == u'\n' || text[length - 1] == u'\r')) --length;
  std::string line = ceplat::ToUtf8(ceplat::WStringView(text, length));
  if (t_lines != nullptr) {
    t_lines->push_back(std::move(line));
    return;
  }
  static_cast<Report*>(context)->StrayDebug(t_label, line);
}

}  // namespace

void DebugLines::Install(Report& report) { ceplat::SetDebugSink(Sink, &report); }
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

}  // namespace host
