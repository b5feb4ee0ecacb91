/*
 * Converts bytes to and from Base64, checks and repairs UTF-8, and makes random UUID text. The
 * Base64 encoders both end in appendBase64, and the decoder looks characters up in a table derived
 * at compile time from the same alphabet. The UTF-8 functions share one sequence reader, whose
 * result of 0 means that no well-formed sequence starts at that offset.
 */
#include "platform/encoding.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <sys/random.h>

namespace platform {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' maps to 0 and '/' to 63, while bytes outside it, '=' included, keep
// -1. The index must be an unsigned char, since a plain char may be negative.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

std::string base64UrlEncodeUnpadded(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // A group of three bytes, even a partial one, takes four characters: 4 bytes need (4 + 2) / 3 *
  // 4 = 8. The writes below fill exactly this space after the existing text. Growing the string
  // may move its buffer, so the input must not be a view into it.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One remaining byte gives two characters and "==", two give three and "=". For example "M"
  // (0x4D) splits into 19 and 16 and becomes "TQ==".
  const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
  *o++ = kAlphabet[(n >> 18) & 63];
  *o++ = kAlphabet[(n >> 12) & 63];
  *o++ = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
  *o = '=';
}

// Accepts only padded, canonical input: "TQ==" decodes to "M", but "TR==" is refused because its
// unused low bits are not zero. Whitespace also fails, and empty text decodes to an empty string.
std::optional<std::string> base64DecodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last) {
      // Padding counts only in the final group. A '=' in third place without one in fourth leaves
      // the pad at 0 and is then refused by the table lookup.
      if (text[i + 3] == '=') pad = (text[i + 2] == '=') ? 2 : 1;
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v;
      if (k >= 4 - pad) {
        v = 0;  // a padding position, checked above
      } else {
        v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;  // "=" in the middle lands here too
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Bits below the last encoded byte must be zero in canonical input.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

namespace {

// Returns the length of the well-formed sequence at offset i, or 0. The first byte is read without
// a bounds check, so i must be less than n.
std::size_t utf8SequenceAt(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  // Refuses overlong forms, which encode a value in more bytes than it needs: C0 80 would
  // otherwise pass as a two-byte zero.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  // Four bytes can carry values beyond the Unicode limit, and three can carry surrogates, which
  // UTF-8 does not allow.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at) {
  return utf8SequenceAt(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), at);
}

bool isValidUtf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8SequenceAt(s, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string replacingInvalidUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n + 8);
  for (std::size_t i = 0; i < n;) {
    const std::size_t len = utf8SequenceAt(s, n, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte lets a valid sequence right after the bad byte survive. A text
      // cut off after E2 82 therefore ends in two replacement characters.
      ++i;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return out;
}

std::string newUuidText() {
  std::array<unsigned char, 16> b{};
  // The kernel's generator never fails for 16 bytes once it is seeded; without
  // entropy there is no sound identifier to hand out.
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) std::abort();
  // The high four bits of byte 6 hold version 4 and the top two bits of byte 8 the variant, which
  // leaves 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace platform
