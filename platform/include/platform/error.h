#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Error domains of the platform's error values.
inline constexpr std::string_view kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr std::string_view kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// File Provider error codes.
namespace fileprovider_error {
inline constexpr std::int64_t kNotAuthenticated = -1000;
inline constexpr std::int64_t kSyncAnchorExpired = -1002;
inline constexpr std::int64_t kServerUnreachable = -1004;
inline constexpr std::int64_t kNoSuchItem = -1005;
inline constexpr std::int64_t kCannotSynchronize = -2005;
inline constexpr std::int64_t kVersionNoLongerAvailable = -2009;
// A domain the platform does not know.
inline constexpr std::int64_t kProviderDomainNotFound = -2013;
}  // namespace fileprovider_error

// Cocoa error codes.
namespace cocoa_error {
inline constexpr std::int64_t kFileNoSuchFile = 4;
inline constexpr std::int64_t kFileLocking = 255;
inline constexpr std::int64_t kFileReadUnknown = 256;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadInvalidFileName = 258;
inline constexpr std::int64_t kFileReadCorruptFile = 259;
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileReadInapplicableStringEncoding = 261;
inline constexpr std::int64_t kFileReadTooLarge = 263;
inline constexpr std::int64_t kFileWriteUnknown = 512;
inline constexpr std::int64_t kFileWriteNoPermission = 513;
inline constexpr std::int64_t kFileWriteInvalidFileName = 514;
inline constexpr std::int64_t kFileWriteFileExists = 516;
inline constexpr std::int64_t kFileWriteInapplicableStringEncoding = 517;
inline constexpr std::int64_t kFileWriteOutOfSpace = 640;
inline constexpr std::int64_t kFileWriteVolumeReadOnly = 642;
inline constexpr std::int64_t kValidationMissingMandatoryProperty = 1570;
inline constexpr std::int64_t kFeatureUnsupported = 3328;
inline constexpr std::int64_t kPropertyListReadCorrupt = 3840;
inline constexpr std::int64_t kCoderReadCorrupt = 4864;
inline constexpr std::int64_t kCoderValueNotFound = 4865;
}  // namespace cocoa_error

// OSStatus codes of the keychain.
namespace osstatus {
inline constexpr std::int64_t kSuccess = 0;
// The user dismissed the prompt that asked to unlock the keychain.
inline constexpr std::int64_t kErrSecUserCanceled = -128;
inline constexpr std::int64_t kErrSecNotAvailable = -25291;
inline constexpr std::int64_t kErrSecDuplicateItem = -25299;
inline constexpr std::int64_t kErrSecItemNotFound = -25300;
inline constexpr std::int64_t kErrSecInteractionNotAllowed = -25308;
inline constexpr std::int64_t kErrSecAuthFailed = -25293;
inline constexpr std::int64_t kErrSecParam = -50;
inline constexpr std::int64_t kErrSecInternalComponent = -2070;
}  // namespace osstatus

// URL loading system error codes.
namespace url_error {
inline constexpr std::int64_t kUnknown = -1;
inline constexpr std::int64_t kCancelled = -999;
inline constexpr std::int64_t kBadURL = -1000;
inline constexpr std::int64_t kTimedOut = -1001;
inline constexpr std::int64_t kUnsupportedURL = -1002;
inline constexpr std::int64_t kCannotFindHost = -1003;
inline constexpr std::int64_t kCannotConnectToHost = -1004;
inline constexpr std::int64_t kNetworkConnectionLost = -1005;
inline constexpr std::int64_t kDNSLookupFailed = -1006;
inline constexpr std::int64_t kHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t kResourceUnavailable = -1008;
inline constexpr std::int64_t kNotConnectedToInternet = -1009;
inline constexpr std::int64_t kRedirectToNonExistentLocation = -1010;
inline constexpr std::int64_t kBadServerResponse = -1011;
inline constexpr std::int64_t kZeroByteResource = -1014;
inline constexpr std::int64_t kCannotDecodeContentData = -1016;
inline constexpr std::int64_t kCannotParseResponse = -1017;
inline constexpr std::int64_t kFileDoesNotExist = -1100;
inline constexpr std::int64_t kNoPermissionsToReadFile = -1102;
inline constexpr std::int64_t kDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t kSecureConnectionFailed = -1200;
inline constexpr std::int64_t kServerCertificateUntrusted = -1202;
inline constexpr std::int64_t kClientCertificateRejected = -1205;
inline constexpr std::int64_t kCannotCreateFile = -3000;
inline constexpr std::int64_t kCannotWriteToFile = -3003;
}  // namespace url_error

// An error value in the platform's terms: a domain, a code and, optionally, a
// localized description (the only user-info entry the system uses). Values are
// plain data: copy them freely, compare them by domain and code.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::optional<std::string> localizedDescription;

  Error() = default;
  Error(std::string_view domain, std::int64_t code, std::optional<std::string> localizedDescription = std::nullopt)
      : domain(domain), code(code), localizedDescription(std::move(localizedDescription)) {}

  static Error fileProvider(std::int64_t code) { return Error(kFileProviderErrorDomain, code); }
  static Error cocoa(std::int64_t code, std::optional<std::string> description = std::nullopt) {
    return Error(kCocoaErrorDomain, code, std::move(description));
  }
  // A failed system call: its errno and, given what was being done, that and
  // the system's text for the code as the description.
  static Error posix(int code, std::string_view what = {});

  bool is(std::string_view d, std::int64_t c) const { return domain == d && code == c; }
  bool hasEmptyUserInfo() const { return !localizedDescription.has_value(); }

  // The localized description: the user-info entry when present, otherwise the
  // platform's generic text naming the domain and code.
  std::string localizedDescriptionText() const;

  // The default textual form: Error Domain=D Code=N "localized description".
  std::string description() const;
};

bool operator==(const Error& a, const Error& b);

}  // namespace platform
