#pragma once

#include <string>
#include <vector>

namespace runtime::DaemonVerbs {

// The verbs fileproviderctl sends to the running fileproviderd over its
// control socket rather than to an extension:
//   status      prints the daemon's status document
//   pin PATH    keeps a file or folder of a mount downloaded
//   unpin PATH  lets the cache evict it again
// A relative PATH is taken from the working folder.
bool handles(const std::string& verb);
// Whether `words` (the verb and its arguments) have the verb's shape.
bool shapeOk(const std::vector<std::string>& words);

// Sends the request and prints the daemon's answer line on standard output.
// Exit status 0; 1 with a line on standard error when no daemon runs, it does
// not answer in time, or it answers {"error":...}.
int run(const std::vector<std::string>& words);

}  // namespace runtime::DaemonVerbs
