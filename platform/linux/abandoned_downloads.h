#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform::linux_impl {

// The name every download's temporary file starts with; mkstemp fills in six
// characters after it.
inline constexpr std::string_view kDownloadFilePrefix = "kestro-download-";

// Removes from `folder` the download files that a killed process left: files
// named kDownloadFilePrefix + six letters or digits, that no process holds
// locked (a live download keeps its file locked until it closes it) and that
// have not changed for `age` (which covers the moment between a file's
// creation and its lock, and its hand-over after the lock). Anything else is
// left alone. Best effort: what cannot be checked or removed stays.
void removeAbandonedDownloads(const std::string& folder, std::chrono::seconds age);

}  // namespace platform::linux_impl
