#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace devservice {

// The command line of kestro-devservice:
//   --root DIR [--listen HOST:PORT] [--auth-header 'name: value'] [--control]
//   [--top-folder NAME] [--download-ttl SECONDS]
struct DevserviceOptions {
  std::string root;
  std::string host = "127.0.0.1";
  int port = 0;                                  // 0 picks a free port
  std::string authHeaderName = "authorization";  // lower case
  std::string authHeaderValue = "Bearer dev-token";
  bool control = false;
  std::string topFolder = "Kestro";
  std::int64_t downloadTtlSeconds = 300;

  // Parses the arguments after the program name. Fails with a description of
  // the first bad or missing argument.
  static platform::Result<DevserviceOptions> parse(const std::vector<std::string>& args);

  static const char* usage();
};

}  // namespace devservice
