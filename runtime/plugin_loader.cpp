#include "plugin_loader.h"

#include <dlfcn.h>

#include <filesystem>

namespace runtime::PluginLoader {

std::string defaultPluginPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = ec ? std::filesystem::path(".") : self.parent_path();
  return (dir / "KestroDesktopDriveFileProvider.appex" / "Contents" / "MacOS" / "KestroDesktopDriveFileProvider.so")
      .string();
}

platform::Result<std::shared_ptr<platform::ReplicatedExtension>> createExtension(
    const std::string& pluginPath, const platform::FileProviderDomain& domain) {
  auto loadError = [](std::string reason) {
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile, std::move(reason)));
  };
  // RTLD_LOCAL: the plug-in's symbols never serve other objects of the process.
  void* handle = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return loadError(reason ? reason : "cannot load " + pluginPath);
  }
  void* symbol = ::dlsym(handle, platform::kFileProviderPluginEntryPoint);
  if (!symbol) return loadError(pluginPath + " has no entry point " + platform::kFileProviderPluginEntryPoint);
  const auto create = reinterpret_cast<platform::FileProviderPluginEntryPoint>(symbol);
  return std::shared_ptr<platform::ReplicatedExtension>(create(&domain));
}

}  // namespace runtime::PluginLoader
