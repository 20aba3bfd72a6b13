// Events and waits with the platform's rules: a named event is shared by every
// CreateEventW of its name while one handle to it is open; a wait on several
// events reports the lowest signalled index; an auto-reset event is consumed
// by the wait it satisfies. Waits block on a condition variable per waiter;
// a signal satisfies waiters at the moment it is given.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <unordered_map>

#include "internal.h"

namespace ceplat::detail {
namespace {

struct Waiter;

// One link between a waiting thread and one of the events it waits on.
struct WaitBlock {
  Waiter* waiter = nullptr;
  DWORD index = 0;
  WaitBlock* prev = nullptr;
  WaitBlock* next = nullptr;
};

struct EventObject final : KernelObject {
  EventObject(bool manual, bool initial) : KernelObject(Kind::Event), manualReset(manual), signalled(initial) {}
  const bool manualReset;
  bool signalled;
  bool ended = false;  // EndEventWaits: every wait on it fails
  WString name;
  WaitBlock* head = nullptr;
  WaitBlock* tail = nullptr;
};

struct Waiter {
  std::condition_variable cv;
  bool satisfied = false;
  bool failed = false;  // woken by EndEventWaits
  DWORD index = 0;
  WaitBlock blocks[MAXIMUM_WAIT_OBJECTS];
  EventObject* events[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
};

// Guards every event's state and wait list. Held only for short steps, and
// released by the condition variable while a thread waits.
std::mutex& EventMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::unordered_map<WString, std::weak_ptr<EventObject>>& NamedEvents() {
  static auto* names = new std::unordered_map<WString, std::weak_ptr<EventObject>>;
  return *names;
}

std::atomic<unsigned>& BlockedWaitCount() {
  static std::atomic<unsigned> count{0};
  return count;
}

void Link(EventObject* e, WaitBlock* b) {
  b->prev = e->tail;
  b->next = nullptr;
  if (e->tail) e->tail->next = b;
  else e->head = b;
  e->tail = b;
}

void Unlink(EventObject* e, WaitBlock* b) {
  if (b->prev) b->prev->next = b->next;
  else e->head = b->next;
  if (b->next) b->next->prev = b->prev;
  else e->tail = b->prev;
  b->prev = b->next = nullptr;
}

void UnlinkAll(Waiter* w) {
  for (DWORD i = 0; i < w->count; ++i) Unlink(w->events[i], &w->blocks[i]);
}

// Satisfies the waiters of a signalled event, in the order they started to
// wait; an auto-reset event is spent on the first. Returns true when the
// event was consumed.
bool Release(EventObject* e) {
  bool consumed = false;
  while (e->head != nullptr) {
    WaitBlock* b = e->head;
    Waiter* w = b->waiter;
    w->satisfied = true;
    w->index = b->index;
    UnlinkAll(w);
    w->cv.notify_one();
    if (!e->manualReset) {
      consumed = true;
      break;
    }
  }
  return consumed;
}

DWORD WaitOn(const char* function, DWORD nCount, const HANDLE* lpHandles, DWORD dwMilliseconds) {
  std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    objects[i] = Handles().LookupEvent(lpHandles[i]);
    if (!objects[i]) return WAIT_FAILED;
  }
  Waiter w;
  w.count = nCount;
  for (DWORD i = 0; i < nCount; ++i) w.events[i] = static_cast<EventObject*>(objects[i].get());

  std::unique_lock lock(EventMutex());
  for (DWORD i = 0; i < nCount; ++i) {
    if (w.events[i]->ended) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  for (DWORD i = 0; i < nCount; ++i) {
    EventObject* e = w.events[i];
    if (e->signalled) {
      if (!e->manualReset) e->signalled = false;
      return WAIT_OBJECT_0 + i;
    }
  }
  if (dwMilliseconds == 0) return WAIT_TIMEOUT;
  for (DWORD i = 0; i < nCount; ++i) {
    w.blocks[i].waiter = &w;
    w.blocks[i].index = i;
    Link(w.events[i], &w.blocks[i]);
  }
  // Counted while linked, under the event lock, so that a signal given once
  // the count shows this wait finds it waiting.
  BlockedWaitCount().fetch_add(1, std::memory_order_relaxed);
  bool timedOut = false;
  if (dwMilliseconds == INFINITE && WaitLimit() != 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitLimit());
    if (!w.cv.wait_until(lock, deadline, [&] { return w.satisfied; })) WaitLimitExceeded(function);
  } else if (dwMilliseconds == INFINITE) {
    w.cv.wait(lock, [&] { return w.satisfied; });
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
    if (!w.cv.wait_until(lock, deadline, [&] { return w.satisfied; })) {
      UnlinkAll(&w);
      timedOut = true;
    }
  }
  BlockedWaitCount().fetch_sub(1, std::memory_order_relaxed);
  if (w.failed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return timedOut ? WAIT_TIMEOUT : WAIT_OBJECT_0 + w.index;
}

}  // namespace
}  // namespace ceplat::detail

using namespace ceplat::detail;

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  PauseHere("CreateEventW");
  if (InjectFault("CreateEventW")) return nullptr;
  std::shared_ptr<EventObject> event;
  bool existed = false;
  if (lpName != nullptr && lpName[0] != 0) {
    std::lock_guard lock(EventMutex());
    std::weak_ptr<EventObject>& slot = NamedEvents()[ceplat::WString(lpName)];
    event = slot.lock();
    if (event) {
      existed = true;
    } else {
      event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
      event->name = lpName;
      slot = event;
    }
  } else {
    event = std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE);
  }
  HANDLE h = Handles().InsertEvent(std::move(event));
  if (h == nullptr) return nullptr;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" BOOL WINAPI EventModify(HANDLE hEvent, DWORD func) {
  PauseHere("EventModify");
  if (InjectFault("EventModify")) return FALSE;
  std::shared_ptr<KernelObject> object = Handles().LookupEvent(hEvent);
  if (!object) return FALSE;
  auto* e = static_cast<EventObject*>(object.get());
  std::lock_guard lock(EventMutex());
  switch (func) {
    case EVENT_SET:
      e->signalled = true;
      if (Release(e)) e->signalled = false;
      return TRUE;
    case EVENT_RESET: e->signalled = false; return TRUE;
    case EVENT_PULSE:
      Release(e);
      e->signalled = false;
      return TRUE;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  PauseHere("WaitForSingleObject");
  if (InjectFault("WaitForSingleObject")) return WAIT_FAILED;
  return WaitOn("WaitForSingleObject", 1, &hHandle, dwMilliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL fWaitAll,
                                               DWORD dwMilliseconds) {
  PauseHere("WaitForMultipleObjects");
  if (InjectFault("WaitForMultipleObjects")) return WAIT_FAILED;
  // The platform waits for any one object only.
  if (fWaitAll || nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return WaitOn("WaitForMultipleObjects", nCount, lpHandles, dwMilliseconds);
}

namespace ceplat {

HANDLE DuplicateEventHandle(HANDLE hEvent) {
  std::shared_ptr<KernelObject> object = Handles().LookupEvent(hEvent);
  if (!object) return nullptr;
  return Handles().InsertEvent(std::move(object));
}

unsigned BlockedWaits() { return BlockedWaitCount().load(std::memory_order_relaxed); }

bool EndEventWaits(HANDLE hEvent, unsigned* pEnded) {
  std::shared_ptr<KernelObject> object = Handles().LookupEvent(hEvent);
  if (!object) return false;
  auto* e = static_cast<EventObject*>(object.get());
  std::lock_guard lock(EventMutex());
  e->ended = true;
  unsigned ended = 0;
  while (e->head != nullptr) {
    ++ended;
    Waiter* w = e->head->waiter;
    w->satisfied = true;
    w->failed = true;
    UnlinkAll(w);
    w->cv.notify_one();
  }
  if (!e->name.empty()) {
    auto it = NamedEvents().find(e->name);
    if (it != NamedEvents().end() && it->second.lock().get() == e) NamedEvents().erase(it);
  }
  if (pEnded != nullptr) *pEnded = ended;
  return true;
}

void ForgetEventNames() {
  std::lock_guard lock(EventMutex());
  NamedEvents().clear();
}

bool GetEventName(HANDLE hEvent, WString& name) {
  std::shared_ptr<KernelObject> object = Handles().LookupEvent(hEvent);
  if (!object) return false;
  name = static_cast<EventObject*>(object.get())->name;
  return true;
}

}  // namespace ceplat
