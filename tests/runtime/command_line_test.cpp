// The command lines of fileproviderctl and fileproviderd, through the real
// executables: a line that fits runs (and fails further on, at a plug-in that
// is not there or a daemon that does not answer), a line that does not fit is
// refused before anything runs, and --help on every command says what it takes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "program_run.h"
#include "temporary_folder.h"

namespace {

using test_support::ProgramRun;

// Loading this path fails only after the command line was accepted, and the path in the error
// message tells that failure from a refused line.
constexpr const char* kMissingPlugin = "/nonexistent/kestro-plugin.so";

// Quotes each word so that an empty argument stays visible in a failure message: the line pin with
// an empty path is shown as 'pin' ''.
std::string shown(const std::vector<std::string>& line) {
  std::string text;
  for (const auto& word : line) text += "'" + word + "' ";
  return text;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // The error_code form does not throw, so a clean-up that fails leaves the test's result as it
  // was.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // The programs run with a home of their own, in which no daemon answers.
  std::vector<std::string> environment(const std::string& runtimeFolder) const {
    // Home, state and cache lie in the test's own folder, which keeps the programs away from the
    // registry and files of the user running the tests. The runtime folder is a parameter because
    // the two programs need different ones.
    return {"HOME=" + home_, "XDG_STATE_HOME=" + home_ + "/state", "XDG_CACHE_HOME=" + home_ + "/cache",
            "XDG_RUNTIME_DIR=" + runtimeFolder};
  }
  ProgramRun ctl(std::vector<std::string> args) const {
    return test_support::runProgram(KESTRO_FILEPROVIDERCTL_PATH, std::move(args), std::chrono::seconds(60),
                                    environment(home_));
  }
  // fileproviderd runs with a runtime folder too long for a socket address:
  // a command line that fits gets as far as its control socket and stops
  // there (status 1), before anything is mounted or created.
  ProgramRun daemon(std::vector<std::string> args) const {
    // The slash and 200 letters make 201 characters, more than the 108 bytes Linux has for a
    // socket path. Without this obstacle an accepted line would start a daemon that keeps running
    // until the time limit.
    return test_support::runProgram(KESTRO_FILEPROVIDERD_PATH, std::move(args), std::chrono::seconds(60),
                                    environment("/" + std::string(200, 'r')));
  }

  // A new fixture is built for each test, so each starts with an empty folder and finds nothing an
  // earlier test left.
  std::string home_ = newTemporaryFolder("kestro-command-line");
};

// Lines that fit: each runs its verb. The extension's verbs name a plug-in
// that is not there (status 1, the error names it); the daemon's verbs find
// no daemon (status 1); the registry is read from the empty home (status 0).
TEST_F(CommandLineTest, FileproviderctlRunsEveryLineThatFits) {
  const std::string p = kMissingPlugin;
  // Options may stand before or after the verb and take their value as the next word or after an
  // equals sign. A bare "--" ends the options, so the "--x" behind it is the item itself. Empty
  // domain and item identifiers fit, as does an empty hexadecimal version.
  const std::vector<std::vector<std::string>> extensionLines = {
      {"--plugin", p, "--domain", "d", "item", "x"},
      {"--domain", "d", "--plugin", p, "--name", "Mi Kestro", "item", "x"},
      {"item", "x", "--domain", "d", "--plugin", p},
      {"--plugin=" + p, "--domain=d", "item", "x"},
      {"--plugin", p, "--domain", "", "item", ""},
      {"--plugin", p, "--domain", "d", "item", "--", "--x"},
      {"--plugin", p, "--domain", "d", "fetch", "x"},
      {"--plugin", p, "--domain", "d", "fetch", "x", "--version", "v1"},
      {"--plugin", p, "--domain", "d", "fetch", "--version", "v1", "x"},
      {"--plugin", p, "--domain", "d", "enumerate", "c"},
      {"--plugin", p, "--domain", "d", "enumerate", "c", "--page", "next"},
      {"--plugin", p, "--domain", "d", "changes", "c", "anchor"},
      {"--plugin", p, "--domain", "d", "anchor", "c"},
      {"--plugin", p, "--domain", "d", "create", "parent", "a.txt"},
      {"--plugin", p, "--domain", "d", "create", "parent", "a.txt", "--type", "public.folder"},
      {"--plugin", p, "--domain", "d", "create", "parent", "a.txt", "--contents", "/dev/null", "--type", "t"},
      {"--plugin", p, "--domain", "d", "modify", "x", "--parent", "parent", "--filename", "b.txt"},
      {"--plugin", p, "--domain", "d", "modify", "--filename", "b.txt", "x", "--parent", "parent", "--type", "t",
       "--contents", "/dev/null", "--base-version", "v"},
      {"--plugin", p, "--domain", "d", "modify", "x", "--parent", "parent", "--filename", "b.txt", "--base-version-hex",
       "00fF"},
      {"--plugin", p, "--domain", "d", "delete", "x"},
      {"--plugin", p, "--domain", "d", "delete", "x", "--base-version", "v"},
      {"--plugin", p, "--domain", "d", "delete", "x", "--base-version-hex", ""},
  };
  // A refused line ends with status 1 as well, so the status alone proves little. The plug-in's
  // path in the error and the absence of "usage:" show that the line was accepted and its verb
  // ran.
  for (const auto& line : extensionLines) {
    // Adds the command line to the message of a failure in this iteration; the assertions sit at
    // the same place in the source for every line.
    SCOPED_TRACE(shown(line));
    const auto run = ctl(line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(p), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
  // The first element spells out its type so that the compiler can deduce the list's element type;
  // nested braces alone would give it nothing to deduce from.
  for (const std::vector<std::string>& line : {std::vector<std::string>{"status"}, {"pin", "a"}, {"unpin", "/a/b"}}) {
    SCOPED_TRACE(shown(line));
    const auto run = ctl(line);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("fileproviderd is not running"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
  // Listing the domains needs neither daemon nor plug-in, hence status 0. A --domain option is
  // accepted here, although the next test shows that status refuses it.
  for (const std::vector<std::string>& line : {std::vector<std::string>{"domains"}, {"--domain", "d", "domains"}}) {
    SCOPED_TRACE(shown(line));
    const auto run = ctl(line);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"domains\":[]"), std::string::npos) << run.out;
  }
}

// Lines that do not fit: nothing runs; one line says what is wrong, the usage
// follows, status 1.
TEST_F(CommandLineTest, FileproviderctlRefusesEveryLineThatDoesNotFit) {
  // Besides missing and surplus words, these lines break rules of single verbs. modify needs both
  // --parent and --filename, while create takes its parent as a plain word and refuses --parent.
  // The two forms of the base version exclude each other, and the hexadecimal one needs whole
  // bytes: "abc" has an odd digit and "zz" has none, whereas "00fF" fits above.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"nonsense"},
      {"--domain", "d"},
      {"--domain"},
      {"--frobnicate", "domains"},
      {"domains", "extra"},
      {"status", "extra"},
      {"--domain", "d", "status"},
      {"--plugin", "p", "pin", "a"},
      {"pin"},
      {"pin", ""},
      {"unpin", "a", "b"},
      {"item", "x"},
      {"--domain", "d", "item"},
      {"--domain", "d", "item", "x", "y"},
      {"--domain", "d", "item", "x", "--frobnicate"},
      {"--domain", "a", "--domain", "b", "item", "x"},
      {"--domain", "d", "item", "x", "--version", "v"},
      {"--domain", "d", "fetch", "x", "--page", "p"},
      {"--domain", "d", "fetch", "x", "--version"},
      {"--domain", "d", "fetch", "x", "--version", "a", "--version", "b"},
      {"--domain", "d", "enumerate", "c", "--version", "v"},
      {"--domain", "d", "changes", "c"},
      {"--domain", "d", "anchor"},
      {"--domain", "d", "create", "parent"},
      {"--domain", "d", "create", "parent", "a.txt", "--parent", "q"},
      {"--domain", "d", "create", "parent", "a.txt", "--base-version", "v"},
      {"--domain", "d", "modify", "x", "--filename", "b.txt"},
      {"--domain", "d", "modify", "x", "--parent", "parent"},
      {"--domain", "d", "modify", "x", "--parent", "p", "--filename", "b", "--base-version", "v", "--base-version-hex",
       "00"},
      {"--domain", "d", "delete"},
      {"--domain", "d", "delete", "x", "--base-version-hex", "abc"},
      {"--domain", "d", "delete", "x", "--base-version-hex", "zz"},
      {"--domain", "d", "delete", "x", "--type", "t"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(shown(line));
    const auto run = ctl(line);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The explanation must open the output, and the newline in the next check makes sure that the
    // usage starts on a line of its own behind it.
    EXPECT_TRUE(run.err.starts_with("fileproviderctl: ")) << run.err;
    EXPECT_NE(run.err.find("\nusage: fileproviderctl"), std::string::npos) << run.err;
  }
}

// --help (or -h) on the program and on every verb: what it takes on standard
// output, status 0, whatever else the line holds.
TEST_F(CommandLineTest, FileproviderctlHelpOnEveryVerb) {
  struct Case {
    std::vector<std::string> line;
    std::vector<std::string> mentions;
  };
  // Several lines would be refused without the help option, such as fetch with no identifier or
  // modify with neither --parent nor --filename. Help must therefore be answered before the line
  // is checked for completeness.
  const std::vector<Case> cases = {
      {{"--help"},
       {"--plugin", "--domain", "--name", "domains", "status", "pin", "unpin", "item", "fetch", "enumerate", "changes",
        "anchor", "create", "modify", "delete"}},
      {{"-h"}, {"--domain", "enumerate"}},
      {{"domains", "--help"}, {"fileproviderctl domains"}},
      {{"status", "--help"}, {"fileproviderctl status"}},
      {{"pin", "--help"}, {"fileproviderctl pin", "PATH"}},
      {{"unpin", "-h"}, {"fileproviderctl unpin", "PATH"}},
      {{"item", "--help"}, {"fileproviderctl item", "ID"}},
      {{"fetch", "--help"}, {"fileproviderctl fetch", "ID", "--version"}},
      {{"enumerate", "--help"}, {"fileproviderctl enumerate", "CONTAINER", "--page"}},
      {{"changes", "--help"}, {"fileproviderctl changes", "CONTAINER", "ANCHOR"}},
      {{"anchor", "--help"}, {"fileproviderctl anchor", "CONTAINER"}},
      {{"create", "--help"}, {"fileproviderctl create", "PARENT_ID", "FILENAME", "--type", "--contents"}},
      {{"--domain", "d", "modify", "x", "--help"},
       {"fileproviderctl modify", "--parent", "--filename", "--type", "--contents", "--base-version-hex"}},
      {{"delete", "--help"}, {"fileproviderctl delete", "ID", "--base-version", "--base-version-hex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.line));
    const auto run = ctl(c.line);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Only the presence of each word is checked, so the help can be reworded freely as long as the
    // options and operands keep their names.
    for (const auto& mention : c.mentions) EXPECT_NE(run.out.find(mention), std::string::npos) << mention << run.out;
  }
}

TEST_F(CommandLineTest, FileproviderdRunsEveryLineThatFits) {
  // The limits themselves are allowed: 31536000 fits for --request-timeout, and 0 fits for
  // --write-back-delay. --cache-cap takes a bare number or one with a suffix such as k or G, and
  // giving it twice is accepted, unlike the repeated options that fileproviderctl refuses.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--poll-interval", "5", "--listing-ttl", "1", "--request-timeout", "31536000"},
      {"--cache-cap", "10", "--cache-cap", "3G"},
      {"--cache-cap=512k"},
      {"--write-back-delay", "0", "--parallel-uploads", "1"},
      {"--state-dir", home_ + "/s", "--cache-dir", home_ + "/c", "--plugin", kMissingPlugin},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(shown(line));
    const auto run = daemon(line);
    EXPECT_EQ(run.status, 1) << run.err;
    // "cannot start" comes from the start-up itself, so the options were read and accepted before
    // the program stopped at its socket.
    EXPECT_NE(run.err.find("cannot start"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
  }
  // The line that named these two folders was accepted, yet neither may exist, because the start
  // stops before it creates them.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/s"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/c"));
}

TEST_F(CommandLineTest, FileproviderdRefusesEveryLineThatDoesNotFit) {
  // Several values lie just past a limit: 31536001 is one more than the --request-timeout accepted
  // above. Zero is refused for --poll-interval and --cache-cap though --write-back-delay takes it.
  // Text after a number must be a known suffix, so "3X" fails, and the interval takes no unit at
  // all, so "5s" fails too.
  const std::vector<std::vector<std::string>> lines = {
      {"stray"},
      {"--frobnicate"},
      {"--poll-interval"},
      {"--poll-interval", "0"},
      {"--poll-interval", "5s"},
      {"--listing-ttl", "-1"},
      {"--request-timeout", "31536001"},
      {"--cache-cap", "3X"},
      {"--cache-cap", "0"},
      {"--write-back-delay", "3600001"},
      {"--parallel-uploads", "65"},
      {"--state-dir", ""},
      {"--plugin", ""},
      {"--poll-interval", "5", "extra"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(shown(line));
    const auto run = daemon(line);
    // Here the status does tell the cases apart: fileproviderd ends with 2 for a bad line and with
    // 1 when it cannot start.
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("bad argument"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\nusage: fileproviderd"), std::string::npos) << run.err;
  }
}

TEST_F(CommandLineTest, FileproviderdHelp) {
  // In the third line a valid option comes before --help. The help must still win, since going on
  // to the start would end in status 1 at the socket.
  for (const std::vector<std::string>& line :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--poll-interval", "3", "--help"}}) {
    SCOPED_TRACE(shown(line));
    const auto run = daemon(line);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const char* option : {"--poll-interval", "--listing-ttl", "--cache-cap", "--request-timeout", "--state-dir",
                               "--cache-dir", "--plugin", "--write-back-delay", "--parallel-uploads"}) {
      EXPECT_NE(run.out.find(option), std::string::npos) << option << run.out;
    }
  }
}

}  // namespace
