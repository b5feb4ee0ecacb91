#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/progress.h"

namespace file_provider {

// Wraps a request's completion handler so that the request's progress is
// completed right after the handler returns, on the handler's thread. The
// wrapper owns the handler and shares the progress; call it once.
template <typename... Args>
auto finishing(std::shared_ptr<platform::Progress> progress, std::function<void(Args...)> completion) {
  return [progress = std::move(progress), completion = std::move(completion)](Args... args) {
    completion(std::move(args)...);
    progress->setCompletedUnitCount(1);
  };
}

}  // namespace file_provider
