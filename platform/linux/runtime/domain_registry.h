#pragma once

#include <string>

#include "platform/file_provider_manager.h"
#include "platform/result.h"

// The whole domain registry, every provider's domains, as the Linux runtime
// (fileproviderd, fileproviderctl) and the tests read it. The system's code
// sees only its own provider's domains, through FileProviderManager; this
// reaches past that, so it sits on the Linux side of the seam.
namespace platform::linux_impl::DomainRegistry {

// Everything the registry file (FileProviderManager::registryPath) holds.
// Synchronous, any thread; a missing file reads as empty. Fails as
// RegistryFile::read does.
Result<FileProviderRegistryContents> contents();

// Registry contents as the registry file holds them: compact JSON, then "\n".
std::string document(const FileProviderRegistryContents& contents);

}  // namespace platform::linux_impl::DomainRegistry
