#pragma once

#include <cstdint>
#include <vector>

namespace sync_checker {

// The checker's source of choices: splitmix64 over a seed. Its own arithmetic,
// not a standard distribution, so a seed draws the same schedule with any
// standard library. Not thread-safe; one owner.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A number in [0, bound); bound > 0.
  int below(int bound) { return static_cast<int>(next() % static_cast<std::uint64_t>(bound)); }
  // A number in [low, high].
  int between(int low, int high) { return low + below(high - low + 1); }
  // True with `percent` in a hundred.
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }

 private:
  std::uint64_t state_;
};

}  // namespace sync_checker
