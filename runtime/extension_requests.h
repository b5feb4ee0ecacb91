#pragma once

#include <optional>
#include <string>

#include "platform/file_provider_enumerator.h"
#include "platform/file_provider_replicated_extension.h"
#include "platform/identifiers.h"

// The requests fileproviderctl sends to an extension, as the platform's daemon
// would: each sends one request, waits (without a time limit) for the
// completion handler or the observer's finishing call, writes one JSON
// document and a newline to standard output, and returns the exit status: 0,
// or 1 when the request ended in an error (then the document carries it).
namespace runtime::ExtensionRequests {

// {"item": ITEM} or {"error": ERROR}
int item(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier);

// {"url": PATH, "item": ITEM} or {"error": ERROR}. `version`: the requested
// version's content version; absent asks for the current contents.
int fetch(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& identifier,
          const std::optional<std::string>& version);

// {"calls": [...]}: every observer call in the order it was made, each an
// object named after the call. Exit status 1 when the last call is
// finishEnumeratingWithError. An enumerator the extension refuses gives
// {"error": ERROR}.
int enumerate(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
              const platform::EnumerationPage& page);
int changes(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container,
            const platform::SyncAnchor& anchor);

// {"anchor": ANCHOR} or {"anchor": null}; a refused enumerator gives {"error": ERROR}.
int anchor(platform::ReplicatedExtension& extension, const platform::ItemIdentifier& container);

}  // namespace runtime::ExtensionRequests
