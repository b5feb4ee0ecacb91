// Plug-ins whose entry point answers no object or throws: fileproviderctl
// reports which plug-in failed and how, in one line, instead of crashing.
// The real plug-in's entry point answers no object for no domain.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileproviderctl_run.h"
#include "platform/file_provider_replicated_extension.h"
#include "temp_home.h"

namespace runtime_test {
namespace {

TEST(PluginLoaderTest, AnEntryPointThatAnswersNullOrThrowsFailsTheRunWithOneLine) {
  TempHome home;
  struct Case {
    std::string plugin;
    std::string reason;
  };
  const std::vector<Case> cases{
      {KESTRO_NULL_PLUGIN_PATH, "its entry point answered null"},
      {KESTRO_THROWING_PLUGIN_PATH, "its entry point threw (the faulty plug-in refuses every domain)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    const auto run = extension_test::runCtl({"--plugin", c.plugin, "--domain", "d1", "item", "path:"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.plugin), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("domain \"d1\""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Code=259"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST(PluginLoaderTest, TheRealEntryPointAnswersNullForNoDomain) {
  void* handle = ::dlopen(KESTRO_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  const auto create = reinterpret_cast<platform::FileProviderPluginEntryPoint>(
      ::dlsym(handle, platform::kFileProviderPluginEntryPoint));
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(nullptr), nullptr);
}

}  // namespace
}  // namespace runtime_test
