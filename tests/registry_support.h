// Test support for the simulated handset's registry text: the samples of
// profile_samples.h, and the check that a refused text changes nothing.
#ifndef REGISTRY_SUPPORT_H
#define REGISTRY_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "profile_samples.h"
#include "registry.h"

namespace testsupport {

// `bytes`, read as "bad.reg" into a registry that holds a value already, is
// refused with an error that starts with `error`, and the value is untouched.
inline void ExpectRefused(const std::string& bytes, const std::string& error) {
  handset::Registry r;
  r.SetDword(0x80000001, u"Kept", u"Value", 7);
  std::string got;
  EXPECT_FALSE(handset::Registry::Parse(bytes, "bad.reg", r, got));
  EXPECT_EQ(got.rfind(error, 0), 0u) << got;
  DWORD dw = 0;
  EXPECT_EQ(r.GetDword(0x80000001, u"Kept", u"Value", dw), handset::kRegOk) << "the registry was changed";
  EXPECT_EQ(dw, 7u);
}

}  // namespace testsupport

#endif  // REGISTRY_SUPPORT_H
