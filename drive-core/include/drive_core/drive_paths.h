#pragma once

#include <string>
#include <string_view>

#include "platform/identifiers.h"
#include "platform/result.h"

namespace drive_core {

// The reversible mapping between drive paths and item identifiers: the empty
// path is the root container, any other path P is "path:" + Base64(UTF-8 of P).
// Pure functions; any thread.
namespace DrivePaths {

platform::ItemIdentifier identifier(std::string_view path);

// The drive path of an identifier; the root and working-set containers give
// the empty path. Anything else not of the "path:" form, not strict Base64 or
// not UTF-8 fails with NSFileProviderErrorNoSuchItem.
platform::Result<std::string> path(const platform::ItemIdentifier& identifier);

// The parent folder's path, in normal form (no leading, trailing or doubled "/").
std::string parent(std::string_view path);

// parent + "/" + name, or name alone under the empty parent; no normalisation.
// Only for names isFileName accepts: any other would make a path outside
// `parent`, or no path at all.
std::string joining(std::string_view parent, std::string_view name);

// Whether `name` names one item inside a folder: not empty, not "." or "..",
// without "/" or NUL. Names the service lists are reported as they are, but
// a path is only ever built from one that passes.
bool isFileName(std::string_view name);

}  // namespace DrivePaths
}  // namespace drive_core
