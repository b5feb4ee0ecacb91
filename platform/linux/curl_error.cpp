/*
 * Turns a failure into an Error of the URL error domain, with a readable description. A libcurl
 * code is first translated to a url_error code, which then selects a fixed sentence, and libcurl's
 * own wording follows in parentheses. A caller that already holds a url_error code enters at the
 * second step and may supply its own detail. No state is kept between calls.
 */
#include "curl_error.h"

#include <string>

namespace platform::linux_impl {

namespace {

// The returned view refers to a string literal, so it stays valid for the life of the program. A
// code without a case, kUnknown included, gets the general sentence.
std::string_view platformText(std::int64_t code) {
  switch (code) {
    case url_error::kCancelled:
      return "cancelled";
    case url_error::kBadURL:
      return "bad URL";
    case url_error::kTimedOut:
      return "The request timed out.";
    case url_error::kUnsupportedURL:
      return "unsupported URL";
    case url_error::kCannotFindHost:
      return "A server with the specified hostname could not be found.";
    case url_error::kCannotConnectToHost:
      return "Could not connect to the server.";
    case url_error::kNetworkConnectionLost:
      return "The network connection was lost.";
    case url_error::kHTTPTooManyRedirects:
      return "too many HTTP redirects";
    case url_error::kResourceUnavailable:
      return "The requested resource could not be retrieved.";
    case url_error::kBadServerResponse:
      return "The server returned a bad response.";
    case url_error::kCannotDecodeContentData:
      return "cannot decode raw data";
    case url_error::kFileDoesNotExist:
      return "The file does not exist.";
    case url_error::kNoPermissionsToReadFile:
      return "The file could not be read because of missing permissions.";
    case url_error::kDataLengthExceedsMaximum:
      return "The resource exceeds the maximum size.";
    case url_error::kSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case url_error::kServerCertificateUntrusted:
      return "The certificate for this server is invalid.";
    case url_error::kClientCertificateRejected:
      return "The server did not accept the certificate.";
    case url_error::kCannotCreateFile:
      return "cannot create file";
    case url_error::kCannotWriteToFile:
      return "cannot write file";
    default:
      return "An unknown error occurred.";
  }
}

// Several libcurl codes fold into one result, so the distinction survives only in the text
// appended later. CURLE_OK has no case and would come out as kUnknown, so call this for failures
// only.
std::int64_t urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return url_error::kUnsupportedURL;
    case CURLE_URL_MALFORMAT:
      return url_error::kBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return url_error::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return url_error::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return url_error::kTimedOut;
    // These arise when sending or receiving breaks off, or the peer closes before a full reply
    // arrived.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return url_error::kNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return url_error::kBadServerResponse;
    case CURLE_BAD_CONTENT_ENCODING:
      return url_error::kCannotDecodeContentData;
    case CURLE_TOO_MANY_REDIRECTS:
      return url_error::kHTTPTooManyRedirects;
    case CURLE_FILESIZE_EXCEEDED:
      return url_error::kDataLengthExceedsMaximum;
    // libcurl also reports this when a write callback accepts fewer bytes than offered, whatever
    // the callback's reason.
    case CURLE_WRITE_ERROR:
      return url_error::kCannotWriteToFile;
    case CURLE_READ_ERROR:
      return url_error::kResourceUnavailable;
    case CURLE_ABORTED_BY_CALLBACK:
      return url_error::kCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return url_error::kSecureConnectionFailed;
    case CURLE_SSL_CERTPROBLEM:
      return url_error::kClientCertificateRejected;
    // CURLE_SSL_CACERT is an alias of this value in current libcurl, so giving it a case of its
    // own would not compile.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return url_error::kServerCertificateUntrusted;
    default:
      return url_error::kUnknown;
  }
}

}  // namespace

// The detail is copied into the description, so its buffer need only last for the call. An empty
// detail leaves the sentence without parentheses.
Error urlError(std::int64_t code, std::string_view detail) {
  std::string description(platformText(code));
  if (!detail.empty()) {
    description += " (";
    description += detail;
    description += ")";
  }
  return Error(kURLErrorDomain, code, std::move(description));
}

// For example, CURLE_OPERATION_TIMEDOUT becomes kTimedOut with "The request timed out. (Timeout
// was reached)". The detail is libcurl's static text for the code, so it carries no URL or host
// name.
Error urlError(CURLcode code) { return urlError(urlErrorCode(code), curl_easy_strerror(code)); }

}  // namespace platform::linux_impl
