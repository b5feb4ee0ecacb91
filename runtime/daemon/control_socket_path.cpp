#include "daemon/control_socket_path.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "daemon/owned_folder.h"
#include "platform/file_provider_manager.h"
#include "platform/file_system.h"

namespace runtime::daemon {
namespace {

constexpr std::string_view kSocketName = "kestro-fileproviderd.sock";

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The XDG rules ignore an empty or relative XDG_RUNTIME_DIR.
bool usable(const char* runtimeDirectory) { return runtimeDirectory && runtimeDirectory[0] == '/'; }

platform::Result<std::string> stateDirectory() {
  // The registry's folder is the state directory; its rules (XDG_STATE_HOME,
  // else ~/.local/state) are kept in one place.
  const std::string registry = KESTRO_TRY(platform::FileProviderManager::registryPath());
  return parentOf(registry);
}

platform::Result<std::string> checkedSocketPath(std::string path) {
  // sun_path holds the path and its terminating NUL.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return platform::fail(platform::Error(platform::kPOSIXErrorDomain, ENAMETOOLONG,
                                          "control socket path is longer than a Unix socket address allows (" +
                                              std::to_string(path.size()) + " bytes, at most " +
                                              std::to_string(sizeof(sockaddr_un::sun_path) - 1) + "): " + path));
  }
  return path;
}

}  // namespace

platform::Result<std::string> controlSocketPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (usable(dir)) return controlSocketPathFor(dir, {});
  return controlSocketPathFor(nullptr, KESTRO_TRY(stateDirectory()));
}

platform::Result<std::string> prepareControlSocketPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (usable(dir)) return prepareControlSocketPathFor(dir, {});
  return prepareControlSocketPathFor(nullptr, KESTRO_TRY(stateDirectory()));
}

platform::Result<std::string> controlSocketPathFor(const char* runtimeDirectory, const std::string& stateDirectory) {
  if (usable(runtimeDirectory)) {
    std::string base(runtimeDirectory);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return checkedSocketPath(base + "/" + std::string(kSocketName));
  }
  return checkedSocketPath(stateDirectory + "/run/" + std::string(kSocketName));
}

platform::Result<std::string> prepareControlSocketPathFor(const char* runtimeDirectory,
                                                          const std::string& stateDirectory) {
  const std::string path = KESTRO_TRY(controlSocketPathFor(runtimeDirectory, stateDirectory));
  if (usable(runtimeDirectory)) return path;

  const std::string folder = parentOf(path);
  // The state directory itself may be new (a fresh home): create its parents
  // with ordinary bits, the run folder with owner-only bits.
  KESTRO_CHECK(platform::FileSystem::standard().createDirectories(parentOf(folder)));
  // A link in its place is refused, never followed; a folder of another
  // user is refused; wider bits are narrowed.
  KESTRO_CHECK(OwnedFolder::open(folder));
  return path;
}

}  // namespace runtime::daemon
