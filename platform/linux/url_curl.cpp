#include <curl/curl.h>

#include <memory>

#include "platform/url.h"

namespace platform {

namespace {
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

bool hasControlOrSpace(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
  }
  return false;
}
}  // namespace

bool isAbsoluteUrl(std::string_view text) {
  // The platform refuses white space and control characters in a URL string.
  if (text.empty() || hasControlOrSpace(text)) return false;
  UrlHandle url(curl_url());
  const std::string s(text);
  return curl_url_set(url.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

std::optional<std::string> resolveUrl(std::optional<std::string_view> base, std::string_view reference) {
  if (hasControlOrSpace(reference)) return std::nullopt;
  const std::string ref(reference);
  if (base && isAbsoluteUrl(*base)) {
    UrlHandle url(curl_url());
    const std::string b(*base);
    if (curl_url_set(url.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that holds one resolves it as a relative reference.
    if (curl_url_set(url.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string result(out);
    curl_free(out);
    return result;
  }
  // No base: the reference stands alone; the transport refuses it later if it
  // has no scheme or host.
  return ref;
}

}  // namespace platform
