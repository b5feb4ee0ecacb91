#pragma once

#include <optional>
#include <string>

namespace platform {

// The bundle stand-in. A bundle is a folder NAME.ext laid out as
//   NAME.ext/Contents/Info.json          {"CFBundleIdentifier": "..."}
//   NAME.ext/Contents/MacOS/<binary>
// The main bundle is the one holding the binary image this code is linked into:
// the executable, or the plug-in's shared object when the code runs inside it.
// A binary outside any bundle has no identifier, and its bundle URL is the
// folder that holds it.
struct Bundle {
  std::optional<std::string> identifier;
  std::string path;  // the bundle folder (absolute)

  static const Bundle& main();
  // Reads the bundle that holds the binary at `binaryPath`.
  static Bundle forBinary(const std::string& binaryPath);
};

}  // namespace platform
