#pragma once

#include <string>

namespace platform {

// The desktop's workspace: shows folders and files in the user's file manager.
namespace Workspace {

// Asks the desktop to open the folder or file at `path` (xdg-open on Linux,
// found on PATH) and answers whether it did. Blocks until the opener returns;
// the opener's own output is discarded, so it never mixes with the caller's
// standard streams. Any thread.
bool openPath(const std::string& path);

}  // namespace Workspace
}  // namespace platform
