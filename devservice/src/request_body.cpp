/*
 * Delivers a request's body once to a sink, counting and optionally hashing each piece before the
 * sink sees it. read() stays with the library's reader, while readLarge() takes a first piece from
 * it and the rest from the socket when the body is large enough. readText() and drain() supply
 * their own sinks to these two paths. A failed or refused read clears complete_, which lets a
 * caller tell a lost connection from a body that was too long.
 */
#include "request_body.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include <httplib.h>
#include <openssl/evp.h>

#include "connection_socket.h"
#include "hex_text.h"

namespace devservice {
namespace {

// Bodies larger than this are read from the socket directly, this much at a time.
constexpr std::int64_t kDirectReadThreshold = 1 << 20;
constexpr std::int64_t kDirectReadChunk = 1 << 20;
constexpr int kDirectReadTimeoutMs = 60000;

}  // namespace

// A SHA-256 computation of the bytes passed so far.
class RequestBody::Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const char* data, std::size_t size) { EVP_DigestUpdate(context_, data, size); }
  std::string finalHex() {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, hash, &length);
    return lowerHex(hash, length);
  }

 private:
  EVP_MD_CTX* context_;
};

std::optional<std::int64_t> announcedLength(const httplib::Request& req) {
  if (req.has_header("transfer-encoding") || !req.has_header("content-length")) return std::nullopt;
  if (req.has_header("content-encoding") && req.get_header_value("content-encoding") != "identity") {
    return std::nullopt;
  }
  const std::string text = req.get_header_value("content-length");
  std::int64_t length = 0;
  // The whole value must be a number: "12abc" stops early and, like a negative or overflowing one,
  // counts as no announced length.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size() || length < 0) return std::nullopt;
  return length;
}

RequestBody::RequestBody(const httplib::Request& req, const httplib::ContentReader* reader, bool hash)
    : req_(req), reader_(reader), digest_(hash ? std::make_unique<Digest>() : nullptr) {}

RequestBody::~RequestBody() = default;

void RequestBody::count(const char* data, std::size_t size) {
  size_ += static_cast<std::int64_t>(size);
  if (digest_) digest_->update(data, size);
}

bool RequestBody::read(const Sink& sink) {
  // The body can be taken from the connection once, so a later call passes nothing to its sink.
  if (consumed_) return true;
  consumed_ = true;
  auto receive = [&](const char* data, std::size_t size) {
    count(data, size);
    if (sink(data, size)) return true;
    complete_ = false;
    return false;
  };
  // Without a reader the sink gets a single piece, of size zero when the body is empty.
  if (!reader_) return receive(req_.body.data(), req_.body.size());
  if (!(*reader_)(receive)) complete_ = false;
  return complete_;
}

bool RequestBody::readLarge(const Sink& sink) {
  const std::optional<std::int64_t> length = announcedLength(req_);
  // A body of exactly the threshold still goes through read().
  const int fd = reader_ && length && *length > kDirectReadThreshold ? connectionSocket(req_) : -1;
  if (fd < 0 || consumed_) return read(sink);
  consumed_ = true;
  complete_ = readFromSocket(fd, *length, sink);
  return complete_;
}

bool RequestBody::readFromSocket(int fd, std::int64_t length, const Sink& sink) {
  std::int64_t remaining = length;
  bool sinkRefused = false;
  auto receive = [&](const char* data, std::size_t size) {
    count(data, size);
    remaining -= static_cast<std::int64_t>(size);
    if (!sink(data, size)) sinkRefused = true;
    return !sinkRefused;
  };
  // The reader's result is ignored below, because refusing its first piece makes it report a
  // failure even when all is well. Whether a piece came at all is what counts.
  bool first = true;
  (*reader_)([&](const char* data, std::size_t size) {
    receive(data, size);
    first = false;
    return false;  // the rest comes straight from the socket
  });
  if (first || sinkRefused) return false;
  std::unique_ptr<char[]> buffer(new char[kDirectReadChunk]);
  while (remaining > 0) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kDirectReadTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    // A full timeout without data ends the loop with bytes still remaining, which makes the result
    // false.
    if (polled <= 0) break;
    // Asking for no more than what remains leaves the bytes of a following request in the socket:
    // with 300000 left, recv() takes at most 300000, not a full chunk.
    const ssize_t n =
        ::recv(fd, buffer.get(), static_cast<std::size_t>(std::min<std::int64_t>(remaining, kDirectReadChunk)), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!receive(buffer.get(), static_cast<std::size_t>(n))) break;
  }
  return remaining == 0 && !sinkRefused;
}

bool RequestBody::readText(std::string& text, std::size_t limit) {
  bool fits = true;
  bool whole = read([&](const char* data, std::size_t size) {
    if (text.size() + size > limit) {
      fits = false;
    } else {
      text.append(data, size);
    }
    // Accepting pieces past the limit lets the body be read to its end, so the connection can
    // carry the next request.
    return true;
  });
  return whole && fits;
}

bool RequestBody::drain() {
  return readLarge([](const char*, std::size_t) { return true; });
}

std::string RequestBody::sha256Hex() { return digest_ ? digest_->finalHex() : std::string(); }

}  // namespace devservice
