#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

class DriveFolder;
class RequestBody;
class RequestLogEntry;

// Answers the drive API's upload: the body is the file's new content, the
// x-drive-path header its drive path, x-drive-expected-version-id the version
// it replaces (if any). The body is written as it arrives and the file
// appears whole or not at all. The answer's result is {"vaultFileVersionId"}.
void handleUpload(DriveFolder& folder, const httplib::Request& req, httplib::Response& res, RequestBody& body,
                  RequestLogEntry& log);

}  // namespace devservice
