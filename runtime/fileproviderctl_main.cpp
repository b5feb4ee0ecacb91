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
// `--help` on the program or on any verb prints what it takes (see
// ctl_command_line.h). Without --plugin the plug-in the build lays out beside
// this executable is loaded; without --name the display name is the domain
// identifier. IDs and containers are raw identifier texts. Exit status 0, or 1
// when the request ended in an error (the document says which), could not be
// sent, or the command line does not fit (a line on standard error). Each run
// is one process; state lives only in the files the system keeps under the
// user's home folder.
#include <string>
#include <variant>
#include <vector>

#include "ctl_command_line.h"
#include "daemon_verbs.h"
#include "domains_command.h"
#include "extension_requests.h"
#include "platform/standard_streams.h"
#include "plugin_loader.h"
#include "write_verbs.h"

namespace {

using runtime::CtlCommandLine::Invocation;
using runtime::CtlCommandLine::Verb;
using Command = runtime::daemon::ControlRequest::Command;

int failWith(const std::string& line) {
  (void)platform::StandardStreams::writeError(line + "\n");
  return 1;
}

int run(const Invocation& in) {
  switch (in.verb) {
    case Verb::domains: {
      const platform::Status status = runtime::DomainsCommand::run();
      return status ? 0 : failWith(status.error().description());
    }
    case Verb::status:
      return runtime::DaemonVerbs::run(Command::status, in.target);
    case Verb::pin:
      return runtime::DaemonVerbs::run(Command::pin, in.target);
    case Verb::unpin:
      return runtime::DaemonVerbs::run(Command::unpin, in.target);
    default:
      break;
  }

  const platform::FileProviderDomain domain{platform::DomainIdentifier{in.domain}, in.name.value_or(in.domain)};
  auto extension =
      runtime::PluginLoader::createExtension(in.plugin.value_or(runtime::PluginLoader::defaultPluginPath()), domain);
  if (!extension) return failWith(extension.error().description());
  auto& ext = **extension;
  const platform::ItemIdentifier target{in.target};
  switch (in.verb) {
    case Verb::item:
      return runtime::ExtensionRequests::item(ext, target);
    case Verb::fetch:
      return runtime::ExtensionRequests::fetch(ext, target, in.version);
    case Verb::enumerate: {
      const auto page =
          in.page ? platform::EnumerationPage{*in.page} : platform::EnumerationPage::initialPageSortedByName();
      return runtime::ExtensionRequests::enumerate(ext, target, page);
    }
    case Verb::changes:
      return runtime::ExtensionRequests::changes(ext, target, platform::SyncAnchor{in.anchor});
    case Verb::anchor:
      return runtime::ExtensionRequests::anchor(ext, target);
    default:
      return runtime::WriteVerbs::run(ext, in.write);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed = runtime::CtlCommandLine::parse(arguments);
  if (const auto* exit = std::get_if<runtime::CtlCommandLine::Exit>(&parsed)) {
    if (!exit->out.empty()) (void)platform::StandardStreams::writeOutput(exit->out);
    if (!exit->err.empty()) (void)platform::StandardStreams::writeError(exit->err);
    return exit->status;
  }
  // A normal exit, though requests of the extension may still be winding down
  // on the plug-in's threads (a progress object being completed): what those
  // threads reach lives for the whole process and is never destroyed.
  return run(std::get<Invocation>(parsed));
}
