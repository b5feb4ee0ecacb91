/*
 * Forwards to RegistryFile; the default path is looked up on each call, and a failed lookup
 * returns before any read.
 */
#include "domain_registry.h"

#include "registry_file.h"

namespace platform::linux_impl::DomainRegistry {

Result<FileProviderRegistryContents> contents() {
  const std::string path = KESTRO_TRY(RegistryFile::defaultPath());
  return RegistryFile(path).read();
}

std::string document(const FileProviderRegistryContents& contents) { return RegistryFile::encode(contents); }

}  // namespace platform::linux_impl::DomainRegistry
