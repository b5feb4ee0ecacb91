/*
 * Pins the printed form of errors, and the difference between an error built with a message and
 * one built without.
 */
#include <gtest/gtest.h>

#include "platform/error.h"

namespace {

TEST(Error, DescriptionNamesDomainCodeAndLocalizedDescription) {
  const platform::Error withMessage = platform::Error::cocoa(256, "No se pudo acceder a Kestro.");
  EXPECT_EQ(withMessage.description(), "Error Domain=NSCocoaErrorDomain Code=256 \"No se pudo acceder a Kestro.\"");

  const platform::Error generic = platform::Error::fileProvider(-1000);
  EXPECT_TRUE(generic.hasEmptyUserInfo());
  // With no message, the text is made from the domain and code; the three escaped bytes are a
  // curly apostrophe in UTF-8.
  EXPECT_EQ(generic.description(),
            "Error Domain=NSFileProviderErrorDomain Code=-1000 \"The operation couldn\xE2\x80\x99t be completed. "
            "(NSFileProviderErrorDomain error -1000.)\"");
}

TEST(Error, AnEmptyMessageIsKeptAndDiffersFromNone) {
  const platform::Error empty = platform::Error::cocoa(256, "");
  EXPECT_FALSE(empty.hasEmptyUserInfo());
  EXPECT_EQ(empty.localizedDescriptionText(), "");
  // Domain and code are equal here, so equality must also weigh the message.
  EXPECT_NE(empty, platform::Error::cocoa(256));
}

}  // namespace
