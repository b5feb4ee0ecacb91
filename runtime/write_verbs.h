#pragma once

#include <optional>
#include <string>

#include "platform/file_provider_item.h"
#include "platform/file_provider_replicated_extension.h"
#include "platform/identifiers.h"

// The writing requests fileproviderctl sends to an extension, as the
// platform's daemon would after a change in the file manager:
//
//   create PARENT_ID FILENAME [--type TYPE_IDENTIFIER] [--contents FILE]
//   modify ID --parent PARENT_ID --filename NAME [--type TYPE_IDENTIFIER]
//          [--contents FILE] [--base-version TEXT | --base-version-hex HEX]
//   delete ID [--base-version TEXT | --base-version-hex HEX]
//
// The item handed in answers the identifiers and the filename given, and
// contentType only with --type ("public.folder" makes a folder). The base
// version's content version is the UTF-8 of TEXT or the bytes of HEX, and
// empty without either. The contents file is handed over by its absolute path
// and is only read. ctl_command_line.h reads these verbs' command lines.
namespace runtime::WriteVerbs {

struct Request {
  enum class Kind { create, modify, remove };
  Kind kind = Kind::create;
  platform::ItemIdentifier identifier;  // modify, delete
  platform::ItemIdentifier parent;      // create, modify
  std::string filename;                 // create, modify
  std::optional<platform::UniformType> type;
  std::optional<std::string> contentsPath;
  platform::ItemVersion baseVersion;  // modify, delete; only the content version is set
};

// Sends the request, waits without a time limit for its completion handler,
// writes one JSON document and a newline to standard output and returns the
// exit status:
//   create, modify  {"item": ITEM, "pendingFields": [FIELD...], "shouldFetchContent": BOOL}, 0
//   delete          {}, 0
//   any failure     {"error": ERROR}, 1
// Contents that exist but are not a regular file (a folder, a device, a named
// pipe) are refused before anything is sent: one line on standard error
// naming the file and what it is, nothing on standard output, status 1.
// FIELD is the lower camel case name of a pending field ("contents",
// "filename", ...), or its raw bit value for a bit without a name.
int run(platform::ReplicatedExtension& extension, const Request& request);

}  // namespace runtime::WriteVerbs
