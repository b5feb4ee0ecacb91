// fileproviderctl: runs one request against the file-provider extension of a
// domain, as the platform's daemon would, and prints what came back as JSON.
//
//   fileproviderctl domains
//   fileproviderctl status | pin PATH | unpin PATH   (asks the running fileproviderd)
//   fileproviderctl [--plugin PATH] --domain ID [--name DISPLAY_NAME] VERB ARGS
//     item ID
//     fetch ID [--version TEXT]
//     enumerate CONTAINER [--page TEXT]
//     changes CONTAINER ANCHOR
//     anchor CONTAINER
//     create PARENT_ID FILENAME [--type TYPE_IDENTIFIER] [--contents FILE]
//     modify ID --parent PARENT_ID --filename NAME [--type TYPE_IDENTIFIER]
//            [--contents FILE] [--base-version TEXT | --base-version-hex HEX]
//     delete ID [--base-version TEXT | --base-version-hex HEX]
//
// Without --plugin the plug-in the build lays out beside this executable is
// loaded; without --name the display name is the domain identifier. IDs and
// containers are raw identifier texts. Exit status 0, or 1 when the request
// ended in an error (the document says which) or could not be sent (a line on
// standard error). Each run is one process; state lives only in the files the
// system keeps under the user's home folder.
#include <optional>
#include <string>
#include <vector>

#include "daemon_verbs.h"
#include "domains_command.h"
#include "extension_requests.h"
#include "platform/standard_streams.h"
#include "plugin_loader.h"
#include "write_verbs.h"

namespace {

constexpr const char* kUsage =
    "usage: fileproviderctl domains\n"
    "       fileproviderctl status | pin PATH | unpin PATH\n"
    "       fileproviderctl [--plugin PATH] --domain ID [--name DISPLAY_NAME] VERB ARGS\n"
    "         item ID | fetch ID [--version TEXT] | enumerate CONTAINER [--page TEXT]\n"
    "         changes CONTAINER ANCHOR | anchor CONTAINER\n"
    "         create PARENT_ID FILENAME [--type TYPE_IDENTIFIER] [--contents FILE]\n"
    "         modify ID --parent PARENT_ID --filename NAME [--type TYPE_IDENTIFIER] [--contents FILE]\n"
    "                [--base-version TEXT | --base-version-hex HEX]\n"
    "         delete ID [--base-version TEXT | --base-version-hex HEX]\n";

struct Invocation {
  std::optional<std::string> plugin;
  std::optional<std::string> domain;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> page;
  std::vector<std::string> words;  // the verb and its arguments
  std::optional<runtime::WriteVerbs::Request> write;
};

std::optional<Invocation> parse(const std::vector<std::string>& arguments) {
  Invocation in;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    std::optional<std::string>* option = nullptr;
    if (arg == "--plugin") option = &in.plugin;
    if (arg == "--domain") option = &in.domain;
    if (arg == "--name") option = &in.name;
    if (arg == "--version") option = &in.version;
    if (arg == "--page") option = &in.page;
    if (option) {
      if (i + 1 >= arguments.size() || option->has_value()) return std::nullopt;
      *option = arguments[++i];
    } else if (arg == "--") {
      in.words.insert(in.words.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    } else {
      in.words.push_back(arg);
    }
  }
  if (in.words.empty()) return std::nullopt;
  const std::string& verb = in.words[0];
  const std::size_t count = in.words.size() - 1;
  if (verb == "domains") return count == 0 ? std::optional(in) : std::nullopt;
  if (runtime::DaemonVerbs::handles(verb)) {
    const bool bare = !in.plugin && !in.domain && !in.name && !in.version && !in.page;
    return bare && runtime::DaemonVerbs::shapeOk(in.words) ? std::optional(in) : std::nullopt;
  }
  if (!in.domain) return std::nullopt;
  if (in.version && verb != "fetch") return std::nullopt;
  if (in.page && verb != "enumerate") return std::nullopt;
  if (runtime::WriteVerbs::handles(verb)) {
    in.write = runtime::WriteVerbs::parse(in.words);
    return in.write ? std::optional(in) : std::nullopt;
  }
  const bool shapeOk = ((verb == "item" || verb == "fetch" || verb == "enumerate" || verb == "anchor") && count == 1) ||
                       (verb == "changes" && count == 2);
  return shapeOk ? std::optional(in) : std::nullopt;
}

int failWith(const std::string& line) {
  (void)platform::StandardStreams::writeError(line + "\n");
  return 1;
}

int run(const Invocation& in) {
  const std::string& verb = in.words[0];
  if (verb == "domains") {
    const platform::Status status = runtime::DomainsCommand::run();
    return status ? 0 : failWith(status.error().description());
  }
  if (runtime::DaemonVerbs::handles(verb)) return runtime::DaemonVerbs::run(in.words);

  const platform::FileProviderDomain domain{platform::DomainIdentifier{*in.domain}, in.name.value_or(*in.domain)};
  auto extension =
      runtime::PluginLoader::createExtension(in.plugin.value_or(runtime::PluginLoader::defaultPluginPath()), domain);
  if (!extension) return failWith(extension.error().description());
  auto& ext = **extension;
  if (in.write) return runtime::WriteVerbs::run(ext, *in.write);
  const platform::ItemIdentifier target{in.words[1]};

  if (verb == "item") return runtime::ExtensionRequests::item(ext, target);
  if (verb == "fetch") return runtime::ExtensionRequests::fetch(ext, target, in.version);
  if (verb == "enumerate") {
    const auto page =
        in.page ? platform::EnumerationPage{*in.page} : platform::EnumerationPage::initialPageSortedByName();
    return runtime::ExtensionRequests::enumerate(ext, target, page);
  }
  if (verb == "changes") return runtime::ExtensionRequests::changes(ext, target, platform::SyncAnchor{in.words[2]});
  return runtime::ExtensionRequests::anchor(ext, target);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto invocation = parse(arguments);
  if (!invocation) {
    (void)platform::StandardStreams::writeError(kUsage);
    return 1;
  }
  // A normal exit, though requests of the extension may still be winding down
  // on the plug-in's threads (a progress object being completed): what those
  // threads reach lives for the whole process and is never destroyed.
  return run(*invocation);
}
