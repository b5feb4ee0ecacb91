#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drive_core {

// The contents of a JSON string (between its quotes) unescaped, for a text
// that is not UTF-8 as the service sent it: bytes that are not UTF-8 are kept
// as they are, and an escaped surrogate without its pair ("\ud800") becomes
// its three-byte form, which is not UTF-8 either. The caller can then tell
// the text is not UTF-8 and leave out what it names, instead of failing the
// whole answer or reading another name. Absent for a bad escape. Pure.
std::optional<std::string> jsonTextAsReceived(std::string_view inner);

// A same-length copy of `json` that a strict parser takes: each byte that is
// not part of UTF-8 text replaced by '?'. Texts are then read from `json` at
// the same offsets. `padding` bytes are reserved past the end.
std::string parsableCopy(std::string_view json, std::size_t padding);

}  // namespace drive_core
