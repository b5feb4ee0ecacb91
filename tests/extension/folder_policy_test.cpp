// The extension's folder policy against the drive's table of folder rules
// (the development service's policy is tested against the same table).
#include "file_provider/folder_policy.h"

#include <gtest/gtest.h>

#include "folder_policy_cases.h"

namespace {

namespace FolderPolicy = file_provider::FolderPolicy;

// The three predicates run on every row of the table. The trace names the row's path, and the
// non-fatal checks let the remaining rows run after a mismatch.
TEST(ExtensionFolderPolicy, FollowsTheFolderRulesTable) {
  for (const FolderPolicyCase& c : kFolderPolicyCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FolderPolicy::isWritableContainer(c.path), c.acceptsChildren);
    EXPECT_EQ(FolderPolicy::isRenamableItem(c.path), c.renamable);
    EXPECT_EQ(FolderPolicy::isDeletableItem(c.path), c.deletable);
  }
}

TEST(ExtensionFolderPolicy, RootFolderPredicates) {
  using V = std::vector<std::string_view>;
  // The depth counts components from the first one and may exceed the length of the path given:
  // "T", "Clientes" has two components and yields 4.
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"T", "Mis archivos"}), 2u);
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"T", "Biblioteca", "E"}), 3u);
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"T", "Proyectos"}), 3u);
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"T", "Clientes"}), 4u);
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"T", "Otros"}), std::nullopt);
  // The folder name counts only in second place; as the first component it gives no depth.
  EXPECT_EQ(FolderPolicy::vaultRootDepth(V{"Mis archivos"}), std::nullopt);
  EXPECT_TRUE(FolderPolicy::isEntityCreationContainer(V{"T", "Clientes", "C"}));
  EXPECT_FALSE(FolderPolicy::isEntityCreationContainer(V{"T", "Biblioteca", "E"}));
  EXPECT_FALSE(FolderPolicy::isEntityCreationContainer(V{"T", "Mis archivos"}));
  // Being four components deep is not enough: the same depth under "Proyectos" is refused.
  EXPECT_TRUE(FolderPolicy::isStructuralEntity(V{"T", "Clientes", "C", "S"}));
  EXPECT_FALSE(FolderPolicy::isStructuralEntity(V{"T", "Proyectos", "E", "a"}));
  // Leading, doubled and trailing slashes leave no empty components.
  EXPECT_EQ(FolderPolicy::pathComponents("/a//b/"), (V{"a", "b"}));
}

}  // namespace
