#pragma once

// The environment a test gives a child process it starts. Tests never change
// their own environment once threads may be reading it (a change beside a
// getenv is a data race); what a daemon or a tool should see is handed to the
// child alone, in its execve or through env(1) on a shell command line.

#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The variable's name in a change: "NAME=value" sets NAME, a bare "NAME"
// removes it.
inline std::string_view changedName(std::string_view change) { return change.substr(0, change.find('=')); }

// This process's environment with `changes` applied, as "NAME=value" entries.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    bool changed = false;
    for (const auto& change : changes) changed = changed || changedName(change) == changedName(text);
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) entries.push_back(change);
  }
  return entries;
}

// execve's environment array over `entries` (which must outlive it).
inline std::vector<char*> environmentPointers(std::vector<std::string>& entries) {
  std::vector<char*> pointers;
  for (auto& entry : entries) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// `command` (a shell command line) run with `changes` applied, through env(1).
inline std::string commandWithEnvironment(const std::vector<std::string>& changes, const std::string& command) {
  if (changes.empty()) return command;
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string line = "env";
  for (const auto& change : changes) {
    line += change.find('=') != std::string::npos ? " " + quoted(change) : " -u " + quoted(change);
  }
  return line + " " + command;
}

}  // namespace test_support
