/*
 * Turns the argument list into a DevserviceOptions, starting from the defaults in the header and
 * overwriting fields as flags are met. One pass walks the arguments, and a flag that needs a value
 * takes the following argument through a lambda sharing the loop's index. The first bad argument
 * ends the parse with an error, so a caller gets either complete options or none. The test for a
 * root comes last because flags may stand in any order.
 */
#include "devservice_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace devservice {
namespace {

platform::Error usageError(std::string text) { return platform::Error("devservice", 1, std::move(text)); }

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Requires the whole text to be one number: "80x", " 80" and an empty text are refused, as is a
// number beyond 64 bits. A minus sign is accepted, so callers check the range themselves.
bool parseInteger(std::string_view text, std::int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* DevserviceOptions::usage() {
  return "usage: kestro-devservice --root DIR [--listen 127.0.0.1:PORT] [--auth-header 'name: value']\n"
         "                         [--control] [--top-folder NAME] [--download-ttl SECONDS]\n";
}

platform::Result<DevserviceOptions> DevserviceOptions::parse(const std::vector<std::string>& args) {
  DevserviceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves the loop's own index forward, so the value is not read again as a flag.
    auto value = [&]() -> platform::Result<std::string> {
      if (i + 1 >= args.size()) return platform::fail(usageError(arg + " needs a value"));
      return args[++i];
    };
    if (arg == "--root") {
      options.root = KESTRO_TRY(value());
    } else if (arg == "--listen") {
      std::string listen = KESTRO_TRY(value());
      // Splitting at the last colon keeps a host with colons whole: "::1:8080" gives host "::1"
      // and port 8080.
      auto colon = listen.rfind(':');
      std::int64_t port = 0;
      if (colon == std::string::npos || colon == 0 || !parseInteger(std::string_view(listen).substr(colon + 1), port) ||
          port < 0 || port > 65535) {
        return platform::fail(usageError("--listen wants HOST:PORT, got " + listen));
      }
      options.host = listen.substr(0, colon);
      options.port = static_cast<int>(port);
    } else if (arg == "--auth-header") {
      std::string header = KESTRO_TRY(value());
      // Here the first colon splits, so the value may hold more of them: "X-Key: a:b" gives name
      // "x-key" and value "a:b".
      auto colon = header.find(':');
      if (colon == std::string::npos || trim(std::string_view(header).substr(0, colon)).empty()) {
        return platform::fail(usageError("--auth-header wants 'name: value', got " + header));
      }
      options.authHeaderName = trim(std::string_view(header).substr(0, colon));
      // The lambda takes an unsigned char because tolower is undefined for negative char values.
      std::transform(options.authHeaderName.begin(), options.authHeaderName.end(), options.authHeaderName.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      options.authHeaderValue = trim(std::string_view(header).substr(colon + 1));
    } else if (arg == "--control") {
      options.control = true;
    } else if (arg == "--top-folder") {
      options.topFolder = KESTRO_TRY(value());
      // A slash would make this more than one folder level. The leading-dot rule also keeps out
      // ".devservice", which DriveFolder reserves at the root.
      if (options.topFolder.empty() || options.topFolder.find('/') != std::string::npos || options.topFolder == "." ||
          options.topFolder == ".." || options.topFolder.front() == '.') {
        return platform::fail(usageError("--top-folder wants a plain folder name"));
      }
    } else if (arg == "--download-ttl") {
      std::string text = KESTRO_TRY(value());
      if (!parseInteger(text, options.downloadTtlSeconds) || options.downloadTtlSeconds < 0) {
        return platform::fail(usageError("--download-ttl wants a number of seconds, got " + text));
      }
    } else {
      return platform::fail(usageError("unknown argument " + arg));
    }
  }
  if (options.root.empty()) return platform::fail(usageError("--root is required"));
  return options;
}

}  // namespace devservice
