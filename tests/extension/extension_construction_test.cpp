#include <gtest/gtest.h>

#include "file_provider/file_provider_extension.h"

namespace {

TEST(FileProviderExtensionDeathTest, NoManagerEndsTheProcess) {
  // The platform giving no manager for the domain leaves nothing to serve it with.
  const platform::FileProviderDomain domain{platform::DomainIdentifier{"d1"}, "Mi Kestro"};
  EXPECT_DEATH(file_provider::FileProviderExtension(domain, nullptr), "Could not create Kestro File Provider manager");
}

}  // namespace
