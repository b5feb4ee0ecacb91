/*
 * Turns the daemon's arguments into Settings. Default folders are filled in first, then CLI11
 * parses the arguments with each option's check, and only after that are the numeric options
 * converted from text. The same small readers serve twice, once inside a check to refuse a bad
 * value and once to convert the accepted one, so the two steps cannot disagree about what is
 * valid. An option that was not given leaves its default in Settings untouched.
 */
#include "settings.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <optional>

namespace fpd {

namespace {

constexpr std::uint64_t kMaxSeconds = 86400ULL * 365;
constexpr std::uint64_t kMaxWriteBackDelayMs = 3600ULL * 1000;
constexpr std::uint64_t kMaxParallelUploads = 64;

// With xdg "cache", which is relative, home "/home/u" and fallback ".cache" the result is
// /home/u/.cache/kestro-fileproviderd; with xdg "/x" it is /x/kestro-fileproviderd, whatever the
// home is.
std::string homeRelative(const char* xdg, const char* home, const std::string& fallback) {
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/kestro-fileproviderd";
  return std::string(home ? home : "") + "/" + fallback + "/kestro-fileproviderd";
}

// A decimal number (digits only: no sign, no base prefix) and what follows it.
struct Number {
  std::uint64_t value = 0;
  std::string_view suffix;
};
// "12M" gives 12 and the suffix "M". "M", "-1" and empty text give nothing, and so does a number
// beyond 64 bits, since from_chars reports it as out of range instead of wrapping. The suffix is a
// view into text and lasts no longer than it.
std::optional<Number> parseNumber(std::string_view text) {
  Number number;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number.value);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  number.suffix = std::string_view(ptr, static_cast<std::size_t>(end - ptr));
  return number;
}

// A whole number within [low, high] with nothing after it.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
  const auto number = parseNumber(text);
  if (!number || !number->suffix.empty() || number->value < low || number->value > high) return std::nullopt;
  return number->value;
}

// BYTES, or a number of KiB, MiB or GiB with a K, M or G (either case); never 0.
std::optional<std::uint64_t> byteCount(std::string_view text) {
  const auto number = parseNumber(text);
  if (!number) return std::nullopt;
  // Stays -1 for an unknown suffix such as "KB", which is refused below before the shift is used.
  int shift = -1;
  if (number->suffix.empty()) shift = 0;
  if (number->suffix == "K" || number->suffix == "k") shift = 10;
  if (number->suffix == "M" || number->suffix == "m") shift = 20;
  if (number->suffix == "G" || number->suffix == "g") shift = 30;
  // The last test keeps the shift from losing high bits: for G the largest number allowed is ~0ULL
  // >> 30, that is 2^34 - 1. "512M" passes and becomes 512 << 20, or 536870912.
  if (shift < 0 || number->value == 0 || number->value > (~0ULL >> shift)) return std::nullopt;
  return number->value << shift;
}

// A CLI11 check from one of the readers above: the value is refused with
// `expected` when the reader answers nothing.
template <typename Reader>
CLI::Validator accepting(Reader reader, const std::string& expected) {
  // CLI11 takes an empty string as passed and any other text as the error. The reader and the
  // wording are captured by value because the option keeps the validator and runs it after this
  // function has returned.
  return CLI::Validator(
      [reader, expected](std::string& value) { return reader(value) ? std::string() : "expected " + expected; }, "");
}

}  // namespace

DefaultFolders DefaultFolders::forEnvironment(const char* xdgStateHome, const char* xdgCacheHome, const char* home) {
  return {homeRelative(xdgStateHome, home, ".local/state"), homeRelative(xdgCacheHome, home, ".cache")};
}

DefaultFolders DefaultFolders::fromEnvironment() {
  return forEnvironment(std::getenv("XDG_STATE_HOME"), std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
}

platform::Result<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                               const DefaultFolders& defaults) {
  CommandLine line;
  Settings& settings = line.settings;
  // The folder options below are bound directly to these fields, so the defaults must be in place
  // before parsing, which overwrites them only when the option is given.
  settings.stateDirectory = defaults.stateDirectory;
  settings.cacheDirectory = defaults.cacheDirectory;

  CLI::App app("Serves the user's file-provider domains as folders, in the foreground until SIGTERM or SIGINT.",
               "fileproviderd");
  app.footer(
      "Exit status 0 after a stop by signal, 2 for a bad command line, 1 when it cannot start (also when another "
      "fileproviderd of the user answers on the control socket).");
  // A repeated option takes its last value, as a wrapper script adding to a
  // user's command line expects.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  auto seconds = [](std::string_view text) { return wholeNumber(text, 1, kMaxSeconds); };
  const auto secondsCheck = accepting(seconds, "whole seconds from 1 to " + std::to_string(kMaxSeconds));
  // Only the presence of a value counts here, not the value itself: the folders and the plug-in
  // path are stored as given and need no conversion.
  auto nonEmpty = [](std::string_view text) { return text.empty() ? std::nullopt : std::optional(true); };
  // Each numeric option writes its raw text into one of these, so they must outlive app.parse();
  // the conversions at the end read them again.
  std::string pollInterval, listingTtl, requestTimeout, cacheCap, writeBackDelay, parallelUploads, downloadRate,
      diskReserve;
  // An option copies the app's option defaults when it is added, which is why the take-last policy
  // is set before the first one.
  auto* pollOption = app.add_option("--poll-interval", pollInterval, "how often the working set is asked for changes")
                         ->type_name("SECONDS")
                         ->check(secondsCheck);
  auto* ttlOption =
      app.add_option("--listing-ttl", listingTtl, "how long a folder's listing is trusted before it is asked again")
          ->type_name("SECONDS")
          ->check(secondsCheck);
  auto* capOption = app.add_option("--cache-cap", cacheCap, "the content cache's size cap (K, M or G: KiB, MiB, GiB)")
                        ->type_name("BYTES[K|M|G]")
                        ->check(accepting(byteCount, "a byte count above 0, optionally with K, M or G"));
  auto* reserveOption =
      app.add_option("--disk-reserve", diskReserve,
                     "free space kept on the state folder's disk for the item store: writes through the mount stop "
                     "short of it (K, M or G: KiB, MiB, GiB)")
          ->type_name("BYTES[K|M|G]")
          ->check(accepting(byteCount, "a byte count above 0, optionally with K, M or G"));
  auto* timeoutOption =
      app.add_option("--request-timeout", requestTimeout, "how long a request of the extension may go without progress")
          ->type_name("SECONDS")
          ->check(secondsCheck);
  auto* rateOption = app.add_option("--minimum-download-rate", downloadRate,
                                    "the slowest average a download may keep, per second (K, M or G: KiB, MiB, GiB)")
                         ->type_name("BYTES[K|M|G]")
                         ->check(accepting(byteCount, "a byte count above 0, optionally with K, M or G"));
  app.add_option("--state-dir", settings.stateDirectory, "item stores and staged files")
      ->type_name("DIR")
      ->check(accepting(nonEmpty, "a folder"));
  app.add_option("--cache-dir", settings.cacheDirectory, "downloaded contents, one folder per domain")
      ->type_name("DIR")
      ->check(accepting(nonEmpty, "a folder"));
  app.add_option("--plugin", settings.pluginPath, "the extension plug-in; the one beside this program without it")
      ->type_name("PATH")
      ->check(accepting(nonEmpty, "a file"));
  // Zero is accepted here, unlike for the options counted in seconds.
  auto delay = [](std::string_view text) { return wholeNumber(text, 0, kMaxWriteBackDelayMs); };
  auto* delayOption =
      app.add_option("--write-back-delay", writeBackDelay, "how long a closed file waits before its upload starts")
          ->type_name("MILLISECONDS")
          ->check(accepting(delay, "whole milliseconds up to " + std::to_string(kMaxWriteBackDelayMs)));
  auto uploads = [](std::string_view text) { return wholeNumber(text, 1, kMaxParallelUploads); };
  auto* uploadsOption =
      app.add_option("--parallel-uploads", parallelUploads, "how many uploads of one domain run at once")
          ->type_name("N")
          ->check(accepting(uploads, "a count from 1 to " + std::to_string(kMaxParallelUploads)));

  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first, or --help would be
    // reported as a bad argument.
    line.help = app.help();
    return line;
  } catch (const CLI::ParseError& error) {
    return platform::fail(platform::Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty,
                                                 std::string("bad argument: ") + error.what()));
  }
  // The checks above passed, so every reader answers.
  if (pollOption->count()) settings.pollInterval = std::chrono::seconds(*seconds(pollInterval));
  // An option that was not given has a count of 0 and empty text, for which the reader answers
  // nothing. Dereferencing that would be undefined, so the count has to be tested first.
  if (ttlOption->count()) settings.listingTtl = std::chrono::seconds(*seconds(listingTtl));
  if (timeoutOption->count()) settings.requestTimeout = std::chrono::seconds(*seconds(requestTimeout));
  if (capOption->count()) settings.cacheCapBytes = *byteCount(cacheCap);
  if (rateOption->count()) settings.minimumDownloadRate = *byteCount(downloadRate);
  if (reserveOption->count()) settings.diskReserveBytes = *byteCount(diskReserve);
  if (delayOption->count()) settings.writeBackDelay = std::chrono::milliseconds(*delay(writeBackDelay));
  // The check allows at most 64, so narrowing to int loses nothing.
  if (uploadsOption->count()) settings.parallelUploads = static_cast<int>(*uploads(parallelUploads));
  return line;
}

}  // namespace fpd
