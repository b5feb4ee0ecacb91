/*
 * Finds the plug-in, loads it with dlopen, looks up its C entry point and has that build the
 * extension object for one domain. Each step depends on the one before, and the first failure ends
 * createExtension with an error. The handle is not closed on any path, so the object's code stays
 * mapped.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>

namespace runtime::PluginLoader {

std::string defaultPluginPath() {
  std::error_code ec;
  // The link names the running executable whatever the working directory: /opt/k/fileproviderctl
  // gives /opt/k. If it cannot be read, the path is relative to the working directory.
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
  auto createError = [](std::string reason) {
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kFileReadCorruptFile, std::move(reason)));
  };
  // RTLD_LOCAL: the plug-in's symbols never serve other objects of the process.
  void* handle = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Reading dlerror() also clears it, so the text is fetched once and kept; a second call would
    // give null.
    const char* reason = ::dlerror();
    return loadError(reason ? reason : "cannot load " + pluginPath);
  }
  void* symbol = ::dlsym(handle, platform::kFileProviderPluginEntryPoint);
  if (!symbol) return loadError(pluginPath + " has no entry point " + platform::kFileProviderPluginEntryPoint);
  const auto create = reinterpret_cast<platform::FileProviderPluginEntryPoint>(symbol);
  platform::ReplicatedExtension* extension = nullptr;
  // The entry point is a C function and must not throw; a plug-in that does
  // anyway is reported like one that answers no object, not left to end the
  // process.
  try {
    extension = create(&domain);
  } catch (const std::exception& error) {
    return createError(pluginPath + " failed to create an extension for domain \"" + domain.identifier.rawValue +
                       "\": its entry point threw (" + error.what() + ")");
  } catch (...) {
    return createError(pluginPath + " failed to create an extension for domain \"" + domain.identifier.rawValue +
                       "\": its entry point threw");
  }
  if (!extension) {
    return createError(pluginPath + " created no extension for domain \"" + domain.identifier.rawValue +
                       "\" (its entry point answered null; the plug-in's log may say why)");
  }
  // The shared_ptr takes ownership and ends the object with a plain delete, so the entry point has
  // to answer one made with new that nothing else frees.
  return std::shared_ptr<platform::ReplicatedExtension>(extension);
}

}  // namespace runtime::PluginLoader
