/*
 * Turns the manager's completion-based calls into blocking ones: a completion fulfils a promise
 * and the caller waits on its future. add and remove build on waitFor, while domains and
 * userVisibleURL receive other values and hold promises of their own. The thread is recorded in
 * waitFor, so lastCompletionThread refers to the latest call made through it.
 */
#pragma once

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_provider_manager.h"

// Blocking forms of the manager's calls for tests. Each also records the
// thread its completion ran on, so tests can check it is not the caller's.
namespace manager_calls {

// Per calling thread, so that concurrent callers do not share it.
inline thread_local std::thread::id lastCompletionThread;

inline std::optional<platform::Error> waitFor(
    const std::function<void(platform::FileProviderManager::Completion)>& body) {
  // The completion holds a reference to this local promise, and waiting on the future keeps the
  // frame alive until the value is set. A completion that is never run blocks here for good; one
  // run twice makes set_value throw.
  std::promise<std::pair<std::optional<platform::Error>, std::thread::id>> promise;
  auto future = promise.get_future();
  body([&promise](std::optional<platform::Error> error) {
    promise.set_value({std::move(error), std::this_thread::get_id()});
  });
  auto [error, thread] = future.get();
  // Assigned here and not in the completion, which would write its own thread's copy.
  lastCompletionThread = thread;
  return error;
}

inline std::optional<platform::Error> add(const platform::FileProviderDomain& domain) {
  return waitFor([&](auto done) { platform::FileProviderManager::addDomain(domain, std::move(done)); });
}

inline std::optional<platform::Error> remove(const platform::FileProviderDomain& domain) {
  return waitFor([&](auto done) { platform::FileProviderManager::removeDomain(domain, std::move(done)); });
}

inline platform::Result<std::vector<platform::FileProviderDomain>> domains() {
  std::promise<platform::Result<std::vector<platform::FileProviderDomain>>> promise;
  auto future = promise.get_future();
  platform::FileProviderManager::getDomains([&promise](auto result) { promise.set_value(std::move(result)); });
  return future.get();
}

inline std::pair<std::optional<std::string>, std::optional<platform::Error>> userVisibleURL(
    platform::FileProviderManager& manager, platform::ItemIdentifier item) {
  std::promise<std::pair<std::optional<std::string>, std::optional<platform::Error>>> promise;
  auto future = promise.get_future();
  manager.getUserVisibleURL(std::move(item),
                            [&promise](std::optional<std::string> url, std::optional<platform::Error> e) {
                              promise.set_value({std::move(url), std::move(e)});
                            });
  return future.get();
}

}  // namespace manager_calls
