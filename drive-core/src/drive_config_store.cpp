/*
 * Keeps a domain's session as a JSON file in the support folder. Each file operation gets its path
 * from filePath, which checks the identifier before the folder is looked up or created; write
 * alone asks for the folder to be created. Sessions are not cached, so each read goes to the file.
 */
#include "drive_core/drive_config_store.h"

#include "drive_core/bundle_identifiers.h"
#include "drive_core/domain_identifiers.h"
#include "drive_core/drive_support_folder.h"
#include "platform/file_system.h"

namespace drive_core::DriveConfigStore {

using platform::fail;

namespace {

constexpr std::uint32_t kOwnerReadWrite = 0600;

}  // namespace

platform::Result<std::string> filePath(const platform::DomainIdentifier& domain, bool createDirectory) {
  if (auto usable = DomainIdentifiers::check(domain); !usable) {
    platform::Error error = std::move(usable).error();
    // check reports the error of a write. Callers that create nothing, remove and
    // removeAbandonedWrites among them, get the read code with the same description.
    if (!createDirectory) error.code = platform::cocoa_error::kFileReadInvalidFileName;
    return fail(std::move(error));
  }
  std::string dir = KESTRO_TRY(DriveSupportFolder::directory(createDirectory));
  // The identifier enters the name unescaped, which works because check has refused "/", NUL and
  // anything too long.
  return platform::appendPathComponent(dir, "session-" + domain.rawValue + ".json");
}

const platform::Logger& logger() {
  // Never destroyed: threads still running at exit may log.
  static const platform::Logger& instance = *new platform::Logger(kestroFileProviderBundleIdentifier(), "session");
  return instance;
}

platform::Result<DriveSessionConfig> read(const platform::DomainIdentifier& domain) {
  auto& fs = platform::FileSystem::standard();
  const std::string path = KESTRO_TRY(filePath(domain, false));
  if (!fs.fileExists(path)) return fail(platform::Error::fileProvider(platform::fileprovider_error::kNotAuthenticated));

  const auto bytes = fs.readFile(path, kMaxFileBytes);
  // A failed file read and a failed decode both end up in `decoded`, so one log line serves for
  // both.
  auto decoded = bytes ? DriveSessionConfig::decode(*bytes) : fail(bytes.error());
  if (!decoded) {
    logger().error("Session read failed for " + domain.rawValue + " at " + path + ": " +
                   decoded.error().localizedDescriptionText());
  }
  return decoded;
}

platform::Result<std::optional<DriveSessionConfig>> readIfPresent(const platform::DomainIdentifier& domain) {
  const std::string path = KESTRO_TRY(filePath(domain, false));
  // Tested here because read reports a missing file as an error; its other failures pass through
  // unchanged.
  if (!platform::FileSystem::standard().fileExists(path)) return std::optional<DriveSessionConfig>();
  DriveSessionConfig config = KESTRO_TRY(read(domain));
  return std::optional<DriveSessionConfig>(std::move(config));
}

platform::Status write(const DriveSessionConfig& config, const platform::DomainIdentifier& domain) {
  auto& fs = platform::FileSystem::standard();
  const std::string path = KESTRO_TRY(filePath(domain, true));
  // The temporary file is created 0600, so the secrets are never readable by
  // others, not even while the file is being written.
  KESTRO_CHECK(fs.writeFileAtomically(path, config.encode(), kOwnerReadWrite));
  // A failure here fails the write although the new session is already in place.
  return fs.setPosixPermissions(path, kOwnerReadWrite);
}

platform::Status remove(const platform::DomainIdentifier& domain) {
  auto& fs = platform::FileSystem::standard();
  const std::string path = KESTRO_TRY(filePath(domain, false));
  if (!fs.fileExists(path)) return platform::ok();
  return fs.removeItem(path);
}

platform::Status removeAbandonedWrites(const platform::DomainIdentifier& domain) {
  const std::string path = KESTRO_TRY(filePath(domain, false));
  // The session file itself is not looked for: a first write cut short leaves temporary files
  // without one.
  return platform::FileSystem::standard().removeAbandonedAtomicWrites(path);
}

}  // namespace drive_core::DriveConfigStore
