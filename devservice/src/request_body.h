#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace devservice {

// The most a JSON call's body may hold.
inline constexpr std::size_t kMaxJsonBody = 4 << 20;

// The announced length of a body sent whole (not in chunks) and as is (not
// compressed, which the library would undo on its side only), if any.
std::optional<std::int64_t> announcedLength(const httplib::Request& req);

// A request's body, read once: from the connection through the content
// reader, or already in the request when the library read it. Counts the
// bytes and, when asked, hashes them for the request log.
class RequestBody {
 public:
  using Sink = std::function<bool(const char*, std::size_t)>;

  RequestBody(const httplib::Request& req, const httplib::ContentReader* reader, bool hash);
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Passes the body to `sink` piece by piece. False when the connection
  // failed or the sink refused a piece (the rest then stays unread).
  bool read(const Sink& sink);
  // As read(), for a large body: the library reads a connection four
  // kilobytes at a time, waiting for readiness before each read, which caps
  // an upload well below what loopback carries. So the library hands over
  // the bytes it has already taken from the connection (one piece, after
  // which its own buffer holds none of the body), and the rest is read here
  // from the connection's socket in large pieces. Falls back to read() when
  // the body's length is not announced or the socket cannot be found.
  bool readLarge(const Sink& sink);
  // Reads the whole body, keeping at most `limit` bytes; false when it was
  // longer or the connection failed.
  bool readText(std::string& text, std::size_t limit = kMaxJsonBody);
  // Reads and drops the body, so the connection can carry the next request.
  bool drain();

  // False once a read failed or was refused.
  bool complete() const { return complete_; }
  std::int64_t size() const { return size_; }
  // The digest of the bytes read so far; empty when not hashing. Ends the hashing.
  std::string sha256Hex();

 private:
  class Digest;

  bool readFromSocket(int fd, std::int64_t length, const Sink& sink);
  void count(const char* data, std::size_t size);

  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  std::unique_ptr<Digest> digest_;  // null when not hashing
  bool consumed_ = false;
  bool complete_ = true;
  std::int64_t size_ = 0;
};

}  // namespace devservice
