// The download tokens' lifetime, against a clock the test moves itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "download_tokens.h"

namespace devservice_test {
namespace {

using devservice::DownloadTokens;
using namespace std::chrono_literals;

class DownloadTokensTest : public ::testing::Test {
 protected:
  DownloadTokens::Now clock() {
    return [now = now_] { return *now; };
  }
  void advance(DownloadTokens::Clock::duration by) { *now_ += by; }

 private:
  std::shared_ptr<DownloadTokens::Clock::time_point> now_ =
      std::make_shared<DownloadTokens::Clock::time_point>(DownloadTokens::Clock::time_point{} + 1h);
};

TEST_F(DownloadTokensTest, ATokenNamesItsPathUntilItsLifetimeHasPassed) {
  DownloadTokens tokens(10s, clock());
  const std::string token = tokens.issue("Kestro/Mis archivos/a.txt");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(tokens.redeem(token), "Kestro/Mis archivos/a.txt");
  advance(10s - 1ns);
  EXPECT_EQ(tokens.redeem(token), "Kestro/Mis archivos/a.txt");
  advance(1ns);
  EXPECT_EQ(tokens.redeem(token), std::nullopt);
  // Expired is gone for good, and a new token for the same path works.
  advance(-5s);
  EXPECT_EQ(tokens.redeem(token), std::nullopt);
  const std::string fresh = tokens.issue("Kestro/Mis archivos/a.txt");
  EXPECT_NE(fresh, token);
  EXPECT_EQ(tokens.redeem(fresh), "Kestro/Mis archivos/a.txt");
}

TEST_F(DownloadTokensTest, AZeroLifetimeGivesTokensThatAreAlreadyExpired) {
  DownloadTokens tokens(0s, clock());
  EXPECT_EQ(tokens.redeem(tokens.issue("Kestro/Mis archivos/a.txt")), std::nullopt);
}

TEST_F(DownloadTokensTest, AnUnknownTokenNamesNothing) {
  DownloadTokens tokens(10s, clock());
  (void)tokens.issue("Kestro/Mis archivos/a.txt");
  EXPECT_EQ(tokens.redeem(""), std::nullopt);
  EXPECT_EQ(tokens.redeem(std::string(64, '0')), std::nullopt);
}

}  // namespace
}  // namespace devservice_test
