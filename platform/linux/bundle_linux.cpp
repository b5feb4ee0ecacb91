#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <simdjson.h>

#include "platform/bundle.h"
#include "platform/file_system.h"

namespace platform {

namespace {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

std::optional<std::string> readIdentifier(const std::string& infoPath) {
  std::ifstream in(infoPath, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(ss.str()).get(doc)) return std::nullopt;
  std::string_view id;
  if (doc["CFBundleIdentifier"].get(id) || id.empty()) return std::nullopt;
  return std::string(id);
}

// The path of the binary image (executable or shared object) holding this code.
std::string ownImagePath() {
  Dl_info info{};
  static const int anchor = 0;
  if (!::dladdr(&anchor, &info) || !info.dli_fname || !*info.dli_fname) return realPath("/proc/self/exe");
  // The first object the loader lists is the main program; for it dladdr may
  // report argv[0] as given, so the kernel's link names it instead.
  ElfW(Addr) mainBase = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* phdr, size_t, void* data) {
        *static_cast<ElfW(Addr)*>(data) = phdr->dlpi_addr;
        return 1;
      },
      &mainBase);
  if (reinterpret_cast<ElfW(Addr)>(info.dli_fbase) == mainBase) return realPath("/proc/self/exe");
  return realPath(info.dli_fname);
}

}  // namespace

Bundle Bundle::forBinary(const std::string& binaryPath) {
  const std::string binDir = deletingLastPathComponent(realPath(binaryPath));
  // NAME.ext/Contents/MacOS/<binary>
  const std::string contents = deletingLastPathComponent(binDir);
  if (binDir.ends_with("/MacOS") && contents.ends_with("/Contents")) {
    if (auto id = readIdentifier(contents + "/Info.json"))
      return Bundle{std::move(id), deletingLastPathComponent(contents)};
  }
  return Bundle{std::nullopt, binDir};
}

const Bundle& Bundle::main() {
  // Never destroyed: threads still running at exit may read it.
  static const Bundle& bundle = *new Bundle(forBinary(ownImagePath()));
  return bundle;
}

}  // namespace platform
