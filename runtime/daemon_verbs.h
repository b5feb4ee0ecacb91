#pragma once

#include <string>

#include "daemon/control_protocol.h"

namespace runtime::DaemonVerbs {

// The verbs fileproviderctl sends to the running fileproviderd over its
// control socket rather than to an extension:
//   status      prints the daemon's status document
//   pin PATH    keeps a file or folder of a mount downloaded
//   unpin PATH  lets the cache evict it again
// A relative PATH is taken from the working folder.
//
// Sends the request (`path` is ignored for status) and prints the daemon's
// answer line on standard output. Exit status 0; 1 with a line on standard error when no daemon runs, it does
// not answer in time, or it answers {"error":...}.
int run(daemon::ControlRequest::Command command, const std::string& path);

}  // namespace runtime::DaemonVerbs
