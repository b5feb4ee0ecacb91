#pragma once

#include <string>
#include <string_view>

#include "request_json.h"

namespace devservice {

class DriveFolder;
class DownloadTokens;

// What an operation of the drive API works on.
struct DriveOperationContext {
  DriveFolder& folder;
  DownloadTokens& tokens;
  // host[:port] the client reached the service at, for download addresses.
  std::string host;
};

// One JSON call of the drive API: its request's members in, the JSON of its
// result (the envelope's "result") out, or the service error to answer.
using DriveOperation = platform::Result<std::string> (*)(const DriveOperationContext&, const FlatObject&);

// The operation the API calls `name` ("list", "file-url", "folder", "delete",
// "move"), or null when the API has no such operation.
DriveOperation findDriveOperation(std::string_view name);

}  // namespace devservice
