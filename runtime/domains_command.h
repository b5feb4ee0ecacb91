#pragma once

#include <string>

#include "platform/file_provider_manager.h"
#include "platform/result.h"

// `fileproviderctl domains`: the domain registry of this user, every provider,
// as one JSON document on standard output:
//   {"domains":[{"provider","identifier","displayName","connected","disconnectReason",
//                "userVisibleRoot","signals","signalCount"}...],
//    "removedDomains":[same shape, the most recently removed, oldest first]}
// "disconnectReason" is null while a domain is connected; "signals" are the
// containers signalled since the domain was added, oldest first, as raw
// identifier texts. Any thread.
namespace runtime::DomainsCommand {

// The document for the given registry contents (compact JSON, then "\n").
std::string document(const platform::FileProviderRegistryContents& contents);

// Reads the registry and writes the document to standard output. Fails with
// the registry's error (nothing is written then).
platform::Status run();

}  // namespace runtime::DomainsCommand
