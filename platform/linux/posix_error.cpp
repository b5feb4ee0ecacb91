/*
 * Picks a Cocoa file error code for an errno. For missing files, permissions, bad names and
 * unknown errors the operation selects the read or write variant: EACCES gives
 * kFileReadNoPermission when reading, kFileWriteNoPermission when writing. The other cases ignore
 * the operation.
 */
#include "posix_error.h"

#include <cerrno>
#include <cstring>

namespace platform::linux_impl {

Error fileError(int errnum, FileOperation operation, const std::string& path) {
  const bool reading = operation == FileOperation::read;
  std::int64_t code;
  switch (errnum) {
    case ENOENT:
    // A parent in the path is not a folder, so the file cannot exist there either.
    case ENOTDIR:
      code = reading ? cocoa_error::kFileReadNoSuchFile : cocoa_error::kFileNoSuchFile;
      break;
    case EACCES:
    case EPERM:
      code = reading ? cocoa_error::kFileReadNoPermission : cocoa_error::kFileWriteNoPermission;
      break;
    case EEXIST:
    case ENOTEMPTY:
      code = cocoa_error::kFileWriteFileExists;
      break;
    case ENOSPC:
    case EDQUOT:
      code = cocoa_error::kFileWriteOutOfSpace;
      break;
    case EROFS:
      code = cocoa_error::kFileWriteVolumeReadOnly;
      break;
    case ENAMETOOLONG:
    case EINVAL:
      code = reading ? cocoa_error::kFileReadInvalidFileName : cocoa_error::kFileWriteInvalidFileName;
      break;
    case EFBIG:
      code = cocoa_error::kFileReadTooLarge;
      break;
    default:
      code = reading ? cocoa_error::kFileReadUnknown : cocoa_error::kFileWriteUnknown;
  }
  return Error::cocoa(code, "\xE2\x80\x9C" + path + "\xE2\x80\x9D: " + std::strerror(errnum));
}

}  // namespace platform::linux_impl
