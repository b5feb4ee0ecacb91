#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "write_verbs.h"

// fileproviderctl's command line, read with one grammar for every verb:
//
//   fileproviderctl domains
//   fileproviderctl status | pin PATH | unpin PATH   (asks the running fileproviderd)
//   fileproviderctl [--plugin PATH] --domain ID [--name DISPLAY_NAME] VERB ARGS
//     item ID | fetch ID [--version TEXT] | enumerate CONTAINER [--page TEXT]
//     changes CONTAINER ANCHOR | anchor CONTAINER
//     create | modify | delete (see write_verbs.h)
//
// --plugin, --domain and --name may stand before or after the verb; a verb's
// own options come after it. "--" ends the options: what follows are
// arguments, even when they begin with "-". `--help` (or `-h`) on the program
// or on any verb prints what it takes.
namespace runtime::CtlCommandLine {

enum class Verb { domains, status, pin, unpin, item, fetch, enumerate, changes, anchor, create, modify, remove };

// A command line that fits its verb.
struct Invocation {
  Verb verb = Verb::domains;
  std::optional<std::string> plugin;
  std::string domain;                  // every verb sent to an extension
  std::optional<std::string> name;     // the display name; the domain identifier without it
  std::string target;                  // the ID, CONTAINER or PATH argument
  std::string anchor;                  // changes
  std::optional<std::string> version;  // fetch
  std::optional<std::string> page;     // enumerate
  WriteVerbs::Request write;           // create, modify, delete
};

// What to do instead of running a verb: print `out` on standard output and
// `err` on standard error, and exit with `status`. `--help` gives its text and
// status 0; a command line that does not fit gives one line naming what is
// wrong, then the usage, and status 1.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads `arguments` (without the program's name). Nothing is sent or opened
// here; only a --contents path is made absolute.
std::variant<Invocation, Exit> parse(const std::vector<std::string>& arguments);

}  // namespace runtime::CtlCommandLine
