/*
 * Exchanges the token in the request path for a drive path, opens that through DriveFolder so its
 * path rules hold here too, and streams the file. The handler only installs a content provider;
 * the HTTP library then calls it for one piece after another. The open descriptor therefore
 * outlives the handler and closes with the last reference to its Source.
 */
#include "downloads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "download_tokens.h"
#include "drive_folder.h"
#include "routes.h"

namespace devservice {
namespace {

constexpr std::size_t kDownloadChunk = 1 << 20;

// The open file being sent and the buffer it is read through; shared by the
// library's content provider and its release.
struct Source {
  explicit Source(int fd) : fd(fd) {}
  ~Source() { ::close(fd); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  int fd;
  std::unique_ptr<char[]> buffer{new char[kDownloadChunk]};
};

}  // namespace

void handleDownload(DownloadTokens& tokens, DriveFolder& folder, const httplib::Request& req, httplib::Response& res) {
  // Relies on the route having matched the prefix: substr throws on a shorter path.
  const std::string token = req.path.substr(kDownloadPrefix.size());
  std::optional<std::string> path = tokens.redeem(token);
  if (!path) {
    res.status = 404;
    res.set_content("unknown or expired download\n", "text/plain");
    return;
  }
  auto opened = folder.openFile(*path);
  if (!opened) {
    res.status = 404;
    res.set_content("file not found\n", "text/plain");
    return;
  }
  auto source = std::make_shared<Source>(opened->fd);
  res.status = 200;
  res.set_content_provider(
      static_cast<std::size_t>(opened->size), opened->mediaType,
      [source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // A 2.5 MiB file takes at least three calls, as one call sends 1 MiB at most.
        const std::size_t want = std::min(length, kDownloadChunk);
        ssize_t n;
        do {
          n = ::pread(source->fd, source->buffer.get(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // Zero means the file ended before the announced size. The headers are already out, so
        // giving up is the only signal left.
        if (n <= 0) return false;
        return sink.write(source->buffer.get(), static_cast<std::size_t>(n));
      },
      [source](bool) {});
}

}  // namespace devservice
