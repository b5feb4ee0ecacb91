#pragma once

// Runs the fileproviderctl binary of this build as a child process, for the
// suites that drive it as a user would. The build names the binary in
// KESTRO_FILEPROVIDERCTL_PATH.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "program_run.h"

namespace extension_test {

using CtlRun = test_support::ProgramRun;

// test_support::runProgram for fileproviderctl.
inline CtlRun runCtl(std::vector<std::string> args, std::optional<std::chrono::milliseconds> limit = std::nullopt,
                     std::vector<std::string> environment = {}) {
  return test_support::runProgram(KESTRO_FILEPROVIDERCTL_PATH, std::move(args), limit, std::move(environment));
}

}  // namespace extension_test
