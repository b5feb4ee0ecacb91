/*
 * Recognises by shape alone the names that programs give their locks, swap files, probes and
 * temporaries. No file is opened, so a user's own file of such a name matches too.
 */
#include "local_only_names.h"

#include <charconv>

namespace fpd {

namespace {

bool isVimSwapSuffix(std::string_view suffix) {
  // ".swp" down to ".swa" (vim gives up long before it wraps to ".svz"), and
  // the ".swx" probe.
  return suffix.size() == 4 && suffix.substr(0, 3) == ".sw" &&
         ((suffix[3] >= 'a' && suffix[3] <= 'p') || suffix[3] == 'x');
}

// A hidden name with a non-empty stem before `suffix`: ".NAME<suffix>".
bool isHiddenWithSuffix(std::string_view name, std::string_view suffix) {
  // The extra one is the leading dot: "..kate-swp" has no stem and fails, ".a.kate-swp" passes.
  return name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix);
}

bool isVimSwapName(std::string_view name) {
  return name.size() > 5 && name.front() == '.' && isVimSwapSuffix(name.substr(name.size() - 4));
}

bool isVimProbeName(std::string_view name) {
  constexpr unsigned kFirst = 4913;
  constexpr unsigned kStep = 123;
  constexpr unsigned kProbes = 64;
  // from_chars would read "04913" as 4913, so a leading zero is refused first.
  if (name.empty() || name.front() == '0') return false;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (error != std::errc() || end != name.data() + name.size()) return false;
  // The lower bound comes first because the unsigned subtraction would wrap below it. 5036 is one
  // step and passes; 12662 is step 63, the last accepted.
  return value >= kFirst && (value - kFirst) % kStep == 0 && (value - kFirst) / kStep < kProbes;
}

}  // namespace

bool isLocalOnlyName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  // The prefix and "#" take 8 bytes, so a longer name is required; the tests below likewise want
  // something after the prefix.
  if (name.starts_with(".~lock.") && name.size() > 8 && name.ends_with('#')) return true;
  if (name.starts_with("~$") && name.size() > 2) return true;
  if (name.starts_with(".goutputstream-") && name.size() > 15) return true;
  if (name.starts_with(".#") && name.size() > 2) return true;
  if (isHiddenWithSuffix(name, ".kate-swp")) return true;
  return isVimSwapName(name) || isVimProbeName(name);
}

bool isDisposableLocalName(std::string_view name) { return isLocalOnlyName(name) && !isVimProbeName(name); }

}  // namespace fpd
