#pragma once

#include <string>

#include "platform/error.h"

namespace platform::linux_impl {

// The one place that turns an errno into the platform's file error: a Cocoa
// file error whose code follows the failed operation and reason, with the
// POSIX text and the path in its description.
enum class FileOperation { read, write };
Error fileError(int errnum, FileOperation operation, const std::string& path);

}  // namespace platform::linux_impl
