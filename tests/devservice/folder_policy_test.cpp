// The development service's folder policy against the drive's table of folder
// rules (the extension's policy is tested against the same table).
#include "folder_policy.h"

#include <gtest/gtest.h>

#include "folder_policy_cases.h"

namespace {

namespace FolderPolicy = devservice::FolderPolicy;

TEST(DevserviceFolderPolicy, FollowsTheFolderRulesTable) {
  for (const FolderPolicyCase& c : kFolderPolicyCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderPolicy::isWritableContainer(c.path), c.acceptsChildren);
    EXPECT_EQ(FolderPolicy::isRenamableFolder(c.path), c.renamable);
    EXPECT_EQ(FolderPolicy::isDeletableFolder(c.path), c.deletable);
  }
}

TEST(DevserviceFolderPolicy, ComponentsDropEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(FolderPolicy::components("/a//b/"), (V{"a", "b"}));
  EXPECT_EQ(FolderPolicy::components(""), V{});
  EXPECT_EQ(FolderPolicy::components("a"), V{"a"});
}

}  // namespace
