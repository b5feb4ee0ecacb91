/*
 * Connects the domain registry to standard output; the formatting is left to the registry class,
 * and a failed read or write becomes the returned status.
 */
#include "domains_command.h"

#include "domain_registry.h"
#include "platform/standard_streams.h"

namespace runtime::DomainsCommand {

std::string document(const platform::FileProviderRegistryContents& contents) {
  return platform::linux_impl::DomainRegistry::document(contents);
}

platform::Status run() {
  const auto contents = KESTRO_TRY(platform::linux_impl::DomainRegistry::contents());
  return platform::StandardStreams::writeOutput(document(contents));
}

}  // namespace runtime::DomainsCommand
