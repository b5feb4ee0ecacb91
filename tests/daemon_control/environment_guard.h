/*
 * Each variable's value from before its first change is kept in a map, and the destructor writes
 * the map back. The environment belongs to the whole process, so no other thread should use it
 * while a guard is changing or restoring it.
 */
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Sets or unsets environment variables for the life of the object, then puts
// back what was there.
class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  // A copy would restore the same variables a second time, possibly over a later change.
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change is recorded: going from "x" to "1" and then "2" still restores "x".
    if (!saved_.contains(name)) {
      // The text is copied into the map at once, since the setenv below can invalidate the pointer
      // getenv returned.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // std::nullopt marks a variable that was not set, which differs from one set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};
