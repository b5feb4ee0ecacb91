#pragma once

#include <memory>

#include "file_provider/transfer_set.h"
#include "platform/progress.h"

namespace file_provider {

// Makes the next step of a request the one its progress cancels:
//
//   step(progress)->add(f->api->list(...));
//
// The returned set becomes the progress's cancellation handler before the
// step's transfer starts, so a step begun from the completion of the one
// before always replaces it, never the other way round; a transfer added to
// it after the request was cancelled is cancelled at once. Its completion
// then ends the request with NSURLErrorCancelled. Without a progress the set
// is followed by nothing.
inline std::shared_ptr<TransferSet> step(const std::shared_ptr<platform::Progress>& progress) {
  auto transfers = std::make_shared<TransferSet>();
  if (progress) progress->setCancellationHandler([transfers] { transfers->cancelAll(); });
  return transfers;
}

}  // namespace file_provider
