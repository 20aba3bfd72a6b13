// The C API's one barrier: nothing may leave an extern "C" function of
// libhandset as an exception (a caller in C, C# or Python would end there).
// Each entry point runs its body through CatchCode (a function answering a
// HANDSET_ code) or Catch (any other answer, with the answer a failure
// gives); an exception becomes HANDSET_ERR_NOT_ENOUGH_MEMORY or
// HANDSET_ERR_FAILURE with its explanation for handset_last_error_text,
// recorded without allocating when memory is what ran out. An entry point
// given an error text buffer passes it too, and the explanation is copied
// into it as every other failure's is.
#ifndef HANDSET_BARRIER_H
#define HANDSET_BARRIER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>

#include "handset.h"

namespace handset {

// Records a failure an exception brought, for handset_last_error_text.
void FailedWith(uint32_t code, const char* what) noexcept;

template <class F>
uint32_t CatchCode(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    FailedWith(HANDSET_ERR_NOT_ENOUGH_MEMORY, "out of memory");
    return HANDSET_ERR_NOT_ENOUGH_MEMORY;
  } catch (const std::exception& e) {
    FailedWith(HANDSET_ERR_FAILURE, e.what());
  } catch (...) {
    FailedWith(HANDSET_ERR_FAILURE, "a failure of no known kind");
  }
  return HANDSET_ERR_FAILURE;
}

template <class T, class F>
T Catch(T failed, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    FailedWith(HANDSET_ERR_NOT_ENOUGH_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    FailedWith(HANDSET_ERR_FAILURE, e.what());
  } catch (...) {
    FailedWith(HANDSET_ERR_FAILURE, "a failure of no known kind");
  }
  return failed;
}

template <class F>
void CatchVoid(F&& body) noexcept {
  Catch(0, [&] {
    body();
    return 0;
  });
}

// The same, for an entry point with an error text buffer (null or of size
// 0: none).
template <class F>
uint32_t CatchCode(char* error, size_t error_size, F&& body) noexcept {
  bool caught = true;
  uint32_t rc = CatchCode([&]() -> uint32_t {
    uint32_t answer = body();
    caught = false;
    return answer;
  });
  if (caught && error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", handset_last_error_text());
  return rc;
}

template <class T, class F>
T Catch(T failed, char* error, size_t error_size, F&& body) noexcept {
  bool caught = true;
  T answer = Catch(failed, [&]() -> T {
    T a = body();
    caught = false;
    return a;
  });
  if (caught && error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", handset_last_error_text());
  return answer;
}

}  // namespace handset

#endif  // HANDSET_BARRIER_H
