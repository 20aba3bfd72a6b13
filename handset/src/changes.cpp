// The observer of the changes made to the handset from outside; see
// running.h.
#include <atomic>

#include "running.h"

namespace handset {

namespace {

std::atomic<ChangeObserver> g_observer{nullptr};
thread_local bool t_quiet = false;

}  // namespace

void SetChangeObserver(ChangeObserver observer) { g_observer.store(observer, std::memory_order_release); }

bool Observed() { return !t_quiet && g_observer.load(std::memory_order_acquire) != nullptr; }

void Observe(const OutsideChange& change) {
  if (t_quiet) return;
  if (ChangeObserver observer = g_observer.load(std::memory_order_acquire)) observer(change);
}

QuietChanges::QuietChanges() : m_was(t_quiet) { t_quiet = true; }
QuietChanges::~QuietChanges() { t_quiet = m_was; }

}  // namespace handset
