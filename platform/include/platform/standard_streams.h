#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The process's standard streams, as the platform's file handles offer them.
namespace StandardStreams {

// Reads standard input to end of file. More than `limit` bytes fail with
// NSFileReadTooLargeError (263) and the bytes read are dropped; a read error
// gives NSFileReadUnknownError (256).
Result<std::string> readInputToEnd(std::size_t limit);

// Writes all of `bytes` to standard output or standard error in one write
// call (repeated only when the kernel takes less). Failures give
// NSFileWriteUnknownError (512).
Status writeOutput(std::string_view bytes);
Status writeError(std::string_view bytes);

}  // namespace StandardStreams
}  // namespace platform
