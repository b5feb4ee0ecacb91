#include "settings.h"

#include <charconv>
#include <cstdlib>

namespace fpd {

namespace {

platform::Error badArgument(const std::string& what) {
  return platform::Error::cocoa(platform::cocoa_error::kValidationMissingMandatoryProperty, "bad argument: " + what);
}

std::string homeRelative(const char* xdgVariable, const std::string& fallback) {
  const char* xdg = std::getenv(xdgVariable);
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/kestro-fileproviderd";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + fallback + "/kestro-fileproviderd";
}

bool parseNumber(const std::string& text, std::uint64_t& value, std::string_view& suffix) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr == text.data()) return false;
  suffix = std::string_view(ptr, static_cast<std::size_t>(end - ptr));
  return true;
}

}  // namespace

platform::Result<Settings> parseSettings(const std::vector<std::string>& arguments) {
  Settings settings;
  settings.stateDirectory = homeRelative("XDG_STATE_HOME", ".local/state");
  settings.cacheDirectory = homeRelative("XDG_CACHE_HOME", ".cache");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (i + 1 >= arguments.size()) return platform::fail(badArgument(option));
    const std::string& value = arguments[++i];
    std::uint64_t number = 0;
    std::string_view suffix;
    const bool numeric = parseNumber(value, number, suffix);
    auto seconds = [&](std::chrono::seconds& field) -> platform::Status {
      if (!numeric || !suffix.empty() || number == 0 || number > 86400 * 365)
        return platform::fail(badArgument(option + " " + value));
      field = std::chrono::seconds(number);
      return platform::ok();
    };
    if (option == "--poll-interval") {
      KESTRO_CHECK(seconds(settings.pollInterval));
    } else if (option == "--listing-ttl") {
      KESTRO_CHECK(seconds(settings.listingTtl));
    } else if (option == "--request-timeout") {
      KESTRO_CHECK(seconds(settings.requestTimeout));
    } else if (option == "--cache-cap") {
      int shift = -1;
      if (suffix.empty()) shift = 0;
      if (suffix == "K" || suffix == "k") shift = 10;
      if (suffix == "M" || suffix == "m") shift = 20;
      if (suffix == "G" || suffix == "g") shift = 30;
      if (!numeric || shift < 0 || number == 0 || number > (~0ULL >> shift))
        return platform::fail(badArgument(option + " " + value));
      settings.cacheCapBytes = number << shift;
    } else if (option == "--write-back-delay") {
      if (!numeric || !suffix.empty() || number > 3600 * 1000) return platform::fail(badArgument(option + " " + value));
      settings.writeBackDelay = std::chrono::milliseconds(number);
    } else if (option == "--parallel-uploads") {
      if (!numeric || !suffix.empty() || number == 0 || number > 64)
        return platform::fail(badArgument(option + " " + value));
      settings.parallelUploads = static_cast<int>(number);
    } else if (option == "--state-dir" && !value.empty()) {
      settings.stateDirectory = value;
    } else if (option == "--cache-dir" && !value.empty()) {
      settings.cacheDirectory = value;
    } else if (option == "--plugin" && !value.empty()) {
      settings.pluginPath = value;
    } else {
      return platform::fail(badArgument(option));
    }
  }
  return settings;
}

}  // namespace fpd
