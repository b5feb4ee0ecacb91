#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace fpd {

// What a user may tune; every field has a default a user would pick, so the
// daemon needs no option at all.
struct Settings {
  // How often the working set is asked for changes.
  std::chrono::seconds pollInterval{60};
  // How long a folder's listing is trusted before opening it asks for changes.
  std::chrono::seconds listingTtl{30};
  // The content cache's byte cap; clean, closed, unpinned files beyond it are evicted.
  std::uint64_t cacheCapBytes = 4ULL << 30;
  // Free space kept on the disk of the state folder: writes, new files and
  // staged copies are refused (ENOSPC) short of it, so that the item store
  // can always record what was written and a removal can be recorded.
  std::uint64_t diskReserveBytes = 16ULL << 20;
  // How long a request of the extension may go without progress (no byte of
  // its transfer moved, no answer) before it is cancelled and fails.
  std::chrono::seconds requestTimeout{60};
  // The slowest a download may average, in bytes per second: a fetch of N
  // bytes must end within the request timeout plus N / this rate, however
  // steadily its bytes trickle, else it is cancelled and fails.
  std::uint64_t minimumDownloadRate = 16ULL << 10;
  // How long a closed file waits before its upload starts, so that quick
  // repeated saves become one upload.
  std::chrono::milliseconds writeBackDelay{2000};
  // How many uploads of one domain run at once.
  int parallelUploads = 4;
  // Item stores (one SQLite file per domain) and staged files.
  std::string stateDirectory;
  // Downloaded contents, one folder per domain.
  std::string cacheDirectory;
  // The extension plug-in; empty means the one beside the executable.
  std::string pluginPath;
};

// Where the state and cache folders are when no option names them:
// $XDG_STATE_HOME/kestro-fileproviderd (else ~/.local/state/...) and
// $XDG_CACHE_HOME/kestro-fileproviderd (else ~/.cache/...); a relative XDG
// folder counts as unset.
struct DefaultFolders {
  std::string stateDirectory;
  std::string cacheDirectory;

  // For given values of XDG_STATE_HOME, XDG_CACHE_HOME and HOME (null: unset).
  static DefaultFolders forEnvironment(const char* xdgStateHome, const char* xdgCacheHome, const char* home);
  // For this process's environment.
  static DefaultFolders fromEnvironment();
};

// What fileproviderd's command line asks for: the settings to run with, or,
// with --help (-h), the text to print before exiting 0.
struct CommandLine {
  Settings settings;
  std::optional<std::string> help;
};

// Parses the command line (without the program name):
//   --poll-interval SECONDS  --listing-ttl SECONDS  --cache-cap BYTES[K|M|G]  --disk-reserve BYTES[K|M|G]
//   --request-timeout SECONDS --state-dir DIR  --cache-dir DIR  --plugin PATH
//   --write-back-delay MILLISECONDS  --parallel-uploads N
//   --minimum-download-rate BYTES[K|M|G]  --help
// A repeated option takes its last value; folders no option names are the
// `defaults`. Fails with
// NSValidationMissingMandatoryPropertyError naming the bad argument and why;
// nothing is created here.
platform::Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                               const DefaultFolders& defaults = DefaultFolders::fromEnvironment());

inline constexpr const char* kSettingsUsage =
    "usage: fileproviderd [--poll-interval SECONDS] [--listing-ttl SECONDS] [--cache-cap BYTES[K|M|G]]\n"
    "                     [--disk-reserve BYTES[K|M|G]]\n"
    "                     [--request-timeout SECONDS] [--state-dir DIR] [--cache-dir DIR] [--plugin PATH]\n"
    "                     [--write-back-delay MILLISECONDS] [--parallel-uploads N]\n"
    "                     [--minimum-download-rate BYTES[K|M|G]] [--help]\n";

}  // namespace fpd
