#include "domains_command.h"

#include "platform/standard_streams.h"

namespace runtime::DomainsCommand {

std::string document(const platform::FileProviderRegistryContents& contents) {
  return platform::FileProviderManager::registryDocument(contents);
}

platform::Status run() {
  const auto contents = KESTRO_TRY(platform::FileProviderManager::registryContents());
  return platform::StandardStreams::writeOutput(document(contents));
}

}  // namespace runtime::DomainsCommand
