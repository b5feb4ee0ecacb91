#pragma once

#include <memory>
#include <string>

#include "platform/file_provider_manager.h"
#include "platform/file_provider_replicated_extension.h"
#include "platform/result.h"

namespace runtime {

// Loads the extension plug-in and creates its principal object for a domain,
// as the platform's extension entry would. The plug-in stays loaded for the
// rest of the process (requests may still run on its threads).
namespace PluginLoader {

// The plug-in the build lays out beside the running executable:
// <dir>/KestroDesktopDriveFileProvider.appex/Contents/MacOS/KestroDesktopDriveFileProvider.so
std::string defaultPluginPath();

// Fails with NSFileReadNoSuchFileError (260) when the file cannot be loaded or
// lacks the entry point, and with NSFileReadCorruptFileError (259) when its
// entry point answers no object or throws; the description names the plug-in
// and the reason.
platform::Result<std::shared_ptr<platform::ReplicatedExtension>> createExtension(
    const std::string& pluginPath, const platform::FileProviderDomain& domain);

}  // namespace PluginLoader
}  // namespace runtime
