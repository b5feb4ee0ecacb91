/*
 * Folds errors from several domains into errno numbers and builds the daemon's own refusals.
 * errnoFor picks a table by the error's domain, and whatever no table knows becomes EIO, so an
 * unfamiliar failure still reaches the kernel as a failure. The refusals share one domain and
 * differ only in their code.
 */
#include "errno_mapping.h"

#include <cerrno>

namespace fpd {

namespace {

// The daemon's own error domain for refusals it makes without asking anyone.
constexpr std::string_view kDaemonErrorDomain = "KestroFileProviderDaemon";
// These codes have meaning only together with the daemon's domain; the same numbers in another
// domain are other errors.
constexpr std::int64_t kDisconnected = 1;
constexpr std::int64_t kTimedOut = 2;
constexpr std::int64_t kStopping = 3;

int fileProviderErrno(std::int64_t code) {
  namespace fe = platform::fileprovider_error;
  switch (code) {
    case fe::kNotAuthenticated:
      return EACCES;
    case fe::kNoSuchItem:
      return ENOENT;
    case fe::kServerUnreachable:
      return EIO;
    case fe::kVersionNoLongerAvailable:
      return ESTALE;
    default:
      return EIO;
  }
}

int cocoaErrno(std::int64_t code) {
  namespace ce = platform::cocoa_error;
  switch (code) {
    case ce::kFileNoSuchFile:
    case ce::kFileReadNoSuchFile:
      return ENOENT;
    case ce::kFileReadNoPermission:
    case ce::kFileWriteNoPermission:
      return EACCES;
    case ce::kFileReadInvalidFileName:
    case ce::kFileWriteInvalidFileName:
      return EINVAL;
    case ce::kFileWriteFileExists:
      return EEXIST;
    case ce::kFileWriteOutOfSpace:
      return ENOSPC;
    case ce::kFileWriteVolumeReadOnly:
      return EROFS;
    case ce::kFileReadTooLarge:
      return EFBIG;
    case ce::kFeatureUnsupported:
      return ENOTSUP;
    default:
      return EIO;
  }
}

}  // namespace

int errnoFor(const platform::Error& error) {
  if (error.domain == platform::kFileProviderErrorDomain) return fileProviderErrno(error.code);
  if (error.domain == platform::kCocoaErrorDomain) return cocoaErrno(error.code);
  // POSIX codes pass through unchanged, so ENOSPC stays ENOSPC. Zero would read as success, so it
  // falls through to EIO, as negative codes do.
  if (error.domain == platform::kPOSIXErrorDomain && error.code > 0) return static_cast<int>(error.code);
  // Only a timeout gets its own number; disconnected and stopping both become EIO.
  if (error.domain == kDaemonErrorDomain) return error.code == kTimedOut ? ETIMEDOUT : EIO;
  // The network's and the keychain's failures are all the service being out of reach.
  return EIO;
}

platform::Error disconnectedError(const std::string& reason) {
  return platform::Error(kDaemonErrorDomain, kDisconnected, "The domain is disconnected: " + reason);
}

platform::Error timedOutError() {
  return platform::Error(kDaemonErrorDomain, kTimedOut, "The extension did not answer in time.");
}

platform::Error stoppingError() {
  return platform::Error(kDaemonErrorDomain, kStopping, "The daemon is stopping; the request was cancelled.");
}

// Compares domain and code, not errno, since after errnoFor a stop looks like any other EIO.
bool isStoppingError(const platform::Error& error) { return error.is(kDaemonErrorDomain, kStopping); }

}  // namespace fpd
