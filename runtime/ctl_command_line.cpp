/*
 * Turns an argument list into either a filled Invocation or the text and status to exit with.
 * parse describes the grammar to CLI11, which writes the values into local strings and straight
 * into the Invocation while it parses. Afterwards the optional values are copied over, the chosen
 * verb is looked up, and the rules that depend on the verb are checked. For the writing verbs,
 * completeWrite then adds the type, contents and base version to the request. Failures of the
 * grammar and of the later checks both leave through refuse.
 */
#include "ctl_command_line.h"

#include <CLI/CLI.hpp>

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

namespace runtime::CtlCommandLine {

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
    "         delete ID [--base-version TEXT | --base-version-hex HEX]\n"
    "       fileproviderctl [VERB] --help\n";

// Leaves standard output empty, so a caller that reads JSON there gets nothing from a refused
// command line.
Exit refuse(const std::string& reason) { return Exit{1, "", "fileproviderctl: " + reason + "\n" + kUsage}; }

// Reads two digits as one byte, the high half first: "4a" gives 4 * 16 + 10 = 74. An odd length or
// a character that is no digit gives nullopt, while an empty text gives an empty byte string,
// which counts as success.
std::optional<std::string> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// A CLI11 validator accepts by returning an empty string; any other string is the error message.
const CLI::Validator kNonEmpty(
    [](std::string& value) { return value.empty() ? std::string("must not be empty") : std::string(); }, "");
// Runs during app.parse, so a bad text is refused before completeWrite decodes it.
const CLI::Validator kHexBytes(
    [](std::string& value) {
      return bytesOfHex(value) ? std::string() : std::string("not an even number of hexadecimal digits");
    },
    "HEX");

// The options of the writing verbs, bound to one request each verb fills.
struct WriteOptions {
  // CLI11 holds references to these strings and writes them during app.parse, so the struct must
  // stay where it is until parsing is over.
  std::string parent, filename, type, contents, baseText, baseHex;
  // These stay null for options that a verb does not register: create has no base version, and
  // delete has no type or contents. completeWrite therefore tests the pointer before it asks for
  // the count.
  CLI::Option* typeOption = nullptr;
  CLI::Option* contentsOption = nullptr;
  CLI::Option* baseTextOption = nullptr;
  CLI::Option* baseHexOption = nullptr;
};

void addTypeAndContents(CLI::App& verb, WriteOptions& options) {
  options.typeOption = verb.add_option("--type", options.type,
                                       "the item's content type (public.folder makes a folder); unset without it");
  options.contentsOption =
      verb.add_option("--contents", options.contents, "a regular file whose bytes are the item's contents (only read)");
}

void addBaseVersion(CLI::App& verb, WriteOptions& options) {
  // Registered first because the hexadecimal option needs this pointer to exclude it. Giving both
  // makes the parse fail.
  options.baseTextOption =
      verb.add_option("--base-version", options.baseText, "the content version the change starts from, as UTF-8");
  options.baseHexOption = verb.add_option("--base-version-hex", options.baseHex,
                                          "the content version the change starts from, as hexadecimal bytes")
                              ->check(kHexBytes)
                              ->excludes(options.baseTextOption);
}

// The writing request the parsed options describe; the verb's arguments are
// already in `request`.
void completeWrite(const WriteOptions& options, WriteVerbs::Request& request) {
  // The count, not the text, decides whether an option was given, so an explicit empty
  // --base-version still sets the content version.
  if (options.baseTextOption && options.baseTextOption->count()) request.baseVersion.contentVersion = options.baseText;
  // The dereference relies on kHexBytes having refused every text that bytesOfHex cannot read.
  if (options.baseHexOption && options.baseHexOption->count())
    request.baseVersion.contentVersion = *bytesOfHex(options.baseHex);
  if (options.typeOption && options.typeOption->count()) request.type = platform::UniformType(options.type);
  if (options.contentsOption && options.contentsOption->count()) {
    std::error_code ec;
    // Joins a relative path to the current working folder without needing the file to exist:
    // "a.txt" in /tmp becomes /tmp/a.txt. If the working folder cannot be determined, the path
    // stays as typed.
    const auto absolute = std::filesystem::absolute(options.contents, ec);
    request.contentsPath = ec ? options.contents : absolute.string();
  }
}

}  // namespace

// The steps depend on their order: all options are registered before app.parse, counts and values
// are read only after it, and the verb must be known before the rules about --domain can be
// checked.
std::variant<Invocation, Exit> parse(const std::vector<std::string>& arguments) {
  Invocation in;
  // Bound by reference like the fields of `in`. create and modify share `parent`, and modify and
  // delete share `identifier`; they cannot overwrite each other because one command line holds
  // exactly one verb.
  std::string plugin, name, version, page, parent, identifier;
  // One set per writing verb, since each subcommand registers its own options and only the chosen
  // verb's counts matter.
  WriteOptions createOptions, modifyOptions, removeOptions;

  CLI::App app(
      "Runs one request against the file-provider extension of a domain, as the platform's daemon would, "
      "and prints what came back as JSON; or asks the running fileproviderd.",
      "fileproviderctl");
  // Exactly one verb. The lookup after parsing depends on this, as it uses the chosen subcommand
  // without a null test.
  app.require_subcommand(1);
  // A subcommand copies this setting from its parent when it is added, so it must be set before
  // the add_subcommand calls.
  app.fallthrough();  // --plugin, --domain and --name also after the verb
  app.footer(
      "Exit status 0, or 1 when the request ended in an error (the JSON document says which), could not be sent, "
      "or the command line does not fit (a line on standard error).");
  auto* pluginOption =
      app.add_option("--plugin", plugin, "the extension plug-in; the one beside this program without it")
          ->type_name("PATH");
  // Not marked as required, because domains, status, pin and unpin work without it. The check for
  // the other verbs comes after parsing.
  auto* domainOption =
      app.add_option("--domain", in.domain, "the domain's identifier (verbs sent to an extension)")->type_name("ID");
  auto* nameOption =
      app.add_option("--name", name, "the domain's display name; the identifier without it")->type_name("DISPLAY_NAME");

  auto* domains = app.add_subcommand("domains", "Prints this user's domain registry, every provider, as JSON.");

  auto* status = app.add_subcommand("status", "Prints the running fileproviderd's status document.");
  auto* pin = app.add_subcommand(
      "pin", "Keeps a file or folder of a mount downloaded (fileproviderd starts it in the background; see status).");
  // required() only asks that the argument be present, so kNonEmpty is what refuses an explicit
  // "".
  pin->add_option("PATH", in.target, "a file or folder inside a mount; relative to the working folder")
      ->required()
      ->check(kNonEmpty);
  auto* unpin = app.add_subcommand("unpin", "Lets fileproviderd's cache evict a pinned file or folder again.");
  unpin->add_option("PATH", in.target, "a file or folder inside a mount; relative to the working folder")
      ->required()
      ->check(kNonEmpty);

  auto* item = app.add_subcommand("item", "Prints one item: {\"item\": ITEM}.");
  // The reading verbs, pin and unpin all store their first argument in in.target; in.verb tells
  // which kind of value it holds.
  item->add_option("ID", in.target, "the item's identifier")->required();
  auto* fetch = app.add_subcommand("fetch", "Fetches an item's contents: {\"url\": PATH, \"item\": ITEM}.");
  fetch->add_option("ID", in.target, "the item's identifier")->required();
  auto* versionOption =
      fetch->add_option("--version", version, "the content version to fetch; the current contents without it");
  auto* enumerate =
      app.add_subcommand("enumerate", "Enumerates a container's items: {\"calls\": [...]}, every observer call.");
  enumerate->add_option("CONTAINER", in.target, "the container's identifier")->required();
  auto* pageOption =
      enumerate->add_option("--page", page, "the page to start from; the first, sorted by name, without it");
  auto* changes =
      app.add_subcommand("changes", "Enumerates a container's changes since an anchor: {\"calls\": [...]}.");
  changes->add_option("CONTAINER", in.target, "the container's identifier")->required();
  changes->add_option("ANCHOR", in.anchor, "the sync anchor to start from")->required();
  auto* anchor = app.add_subcommand("anchor", "Prints a container's current sync anchor: {\"anchor\": ANCHOR}.");
  anchor->add_option("CONTAINER", in.target, "the container's identifier")->required();

  auto* create =
      app.add_subcommand("create", "Creates an item: {\"item\", \"pendingFields\", \"shouldFetchContent\"}.");
  create->add_option("PARENT_ID", parent, "the parent folder's identifier")->required();
  create->add_option("FILENAME", in.write.filename, "the new item's name")->required();
  // No base version here: a new item has no earlier content to start from.
  addTypeAndContents(*create, createOptions);
  auto* modify =
      app.add_subcommand("modify", "Moves, renames or rewrites an item: {\"item\", \"pendingFields\", ...}.");
  modify->add_option("ID", identifier, "the item's identifier")->required();
  // Parent and name are both required, so even a change of contents alone must repeat the current
  // ones.
  modify->add_option("--parent", parent, "the parent folder's identifier after the change")->required();
  modify->add_option("--filename", in.write.filename, "the item's name after the change")->required();
  addTypeAndContents(*modify, modifyOptions);
  addBaseVersion(*modify, modifyOptions);
  auto* remove = app.add_subcommand("delete", "Deletes an item: {}.");
  // The writing verbs put their identifiers in in.write and leave in.target empty.
  remove->add_option("ID", identifier, "the item's identifier")->required();
  addBaseVersion(*remove, removeOptions);

  // The help exceptions derive from CLI::ParseError, so their handlers must come first. Otherwise
  // --help would end as a refusal with status 1.
  try {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes this on to the subcommand that was parsed, so "pin --help" prints the text for
    // pin.
    return Exit{0, app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return Exit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::ParseError& error) {
    return refuse(error.what());
  }

  // An option that was not given leaves its optional empty, which differs from one given with an
  // empty text. The domain needs no such copy because it is bound directly.
  if (pluginOption->count()) in.plugin = plugin;
  if (nameOption->count()) in.name = name;
  if (versionOption->count()) in.version = version;
  if (pageOption->count()) in.page = page;

  // Each subcommand needs a row here. A verb added above but left out of this table would parse,
  // yet leave `chosen` null. The row for delete maps to Verb::remove, as delete is a C++ keyword.
  const std::array<std::pair<CLI::App*, Verb>, 12> verbs{{{domains, Verb::domains},
                                                          {status, Verb::status},
                                                          {pin, Verb::pin},
                                                          {unpin, Verb::unpin},
                                                          {item, Verb::item},
                                                          {fetch, Verb::fetch},
                                                          {enumerate, Verb::enumerate},
                                                          {changes, Verb::changes},
                                                          {anchor, Verb::anchor},
                                                          {create, Verb::create},
                                                          {modify, Verb::modify},
                                                          {remove, Verb::remove}}};
  CLI::App* chosen = nullptr;
  for (const auto& [verb, value] : verbs) {
    if (verb->parsed()) {
      chosen = verb;
      in.verb = value;
    }
  }
  // Taken from the subcommand so that messages use the word that was typed, such as "delete"
  // rather than "remove".
  const std::string verbName = chosen->get_name();
  if (in.verb == Verb::domains) return in;
  if (in.verb == Verb::status || in.verb == Verb::pin || in.verb == Verb::unpin) {
    // The grammar cannot refuse these, since they belong to the program and fall through from
    // every verb. "pin --domain X PATH" parses and is turned away here.
    if (pluginOption->count() || domainOption->count() || nameOption->count())
      return refuse(verbName + " asks fileproviderd and takes no --plugin, --domain or --name");
    return in;
  }
  if (!domainOption->count()) return refuse(verbName + " needs --domain");

  // Fills the part of in.write that was not bound directly; the filename is already there. create
  // sets no identifier and delete sets no parent. The other verbs keep the default request.
  switch (in.verb) {
    case Verb::create:
      in.write.kind = WriteVerbs::Request::Kind::create;
      in.write.parent = platform::ItemIdentifier{parent};
      completeWrite(createOptions, in.write);
      break;
    case Verb::modify:
      in.write.kind = WriteVerbs::Request::Kind::modify;
      in.write.identifier = platform::ItemIdentifier{identifier};
      in.write.parent = platform::ItemIdentifier{parent};
      completeWrite(modifyOptions, in.write);
      break;
    case Verb::remove:
      in.write.kind = WriteVerbs::Request::Kind::remove;
      in.write.identifier = platform::ItemIdentifier{identifier};
      completeWrite(removeOptions, in.write);
      break;
    default:
      break;
  }
  return in;
}

}  // namespace runtime::CtlCommandLine
