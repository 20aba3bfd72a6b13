// Test support for QuillonLink: the fixture that creates a CQuillonLink
// through the exports and releases it before the base fixture's checks.
#ifndef QUILLONLINK_SUPPORT_H
#define QUILLONLINK_SUPPORT_H

#include "quillonlink.h"
#include "test_support.h"

namespace testsupport {

class QuillonLinkTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    m_link = NewObject<IQuillonLink>(ServerLibrary::QuillonLink(), CLSID_QuillonLink, IID_IQuillonLink);
    ASSERT_TRUE(m_link);
  }
  void TearDown() override {
    m_link.Reset();
    ServerTest::TearDown();
  }

 public:
  ComPtr<IQuillonLink> m_link;
};

}  // namespace testsupport

#endif  // QUILLONLINK_SUPPORT_H
