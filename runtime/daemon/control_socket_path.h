#pragma once

#include <string>

#include "platform/result.h"

namespace runtime::daemon {

// Where fileproviderd listens for control requests and where fileproviderctl
// sends them, so the two always meet:
//   $XDG_RUNTIME_DIR/kestro-fileproviderd.sock when XDG_RUNTIME_DIR is set and
//   absolute; otherwise <state directory>/run/kestro-fileproviderd.sock, the
//   state directory being the one the domain registry lives in
//   ($XDG_STATE_HOME/kestro-fileprovider, or ~/.local/state/kestro-fileprovider).
// Reads the environment only and creates nothing. Fails when no home folder is
// known, or when the path does not fit a Unix socket address (the error names it).
platform::Result<std::string> controlSocketPath();

// As controlSocketPath, for the side that binds the socket: the "run" folder
// under the state directory is created owner-only (0700) when missing, and
// narrowed to 0700 when it exists with wider bits. A folder owned by another
// user, or a non-folder in its place, fails. $XDG_RUNTIME_DIR is used as it is
// (the session manager owns it).
platform::Result<std::string> prepareControlSocketPath();

// The two above for given values: `runtimeDirectory` is XDG_RUNTIME_DIR's
// (null: unset), `stateDirectory` the folder the domain registry lives in
// (used only when the runtime directory is not).
platform::Result<std::string> controlSocketPathFor(const char* runtimeDirectory, const std::string& stateDirectory);
platform::Result<std::string> prepareControlSocketPathFor(const char* runtimeDirectory,
                                                          const std::string& stateDirectory);

}  // namespace runtime::daemon
