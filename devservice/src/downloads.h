#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devservice {

class DownloadTokens;
class DriveFolder;

// Answers GET /download/TOKEN: the file the token names, streamed from disk
// (404 in plain text for a token unknown or expired, or a file gone). A file
// cut short while it is sent ends the connection, never a short body.
void handleDownload(DownloadTokens& tokens, DriveFolder& folder, const httplib::Request& req, httplib::Response& res);

}  // namespace devservice
