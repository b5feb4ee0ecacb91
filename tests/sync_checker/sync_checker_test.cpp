// The randomized sync checker: seeded schedules of local edits through real
// fileproviderd mounts, another client's changes on the service, faults of
// the service and deaths of the daemon, each driven to quiescence and
// checked.
//
// A schedule is a pure function of its seed (schedule.cpp): one or two
// computers (daemons in two homes against one service), the files on the
// service at the start, then tens of steps, each with the sleep after it:
//   - through a mount: create, write, append, truncate, rename (over), delete,
//     mkdir, rmdir, editors' saves (a temporary renamed over, sed -i, vim with
//     backupcopy=no, GIO), and files held open for writing across other steps;
//   - another client on the service's folder: edit, delete, rename, delete and
//     create anew under the same name;
//   - faults: the service's delays (short, and past the request timeout),
//     dropped connections, 5xx, answers dripped past the request timeout, the
//     service down for a while, kill -9 and SIGTERM of a daemon and a restart.
// Every write is a segment naming its seed and step (segments.h), so every
// version is recognisable, and a cut or mixed one too. At quiescence (faults
// cleared, service up, daemons running, every status pendingCount 0) the
// checker wants (schedule_runner.cpp, ledger.h):
//   - no lost edit: the last version each writer closed of each file is in a
//     file, a conflict copy or the recovery folder (with a notification),
//     unless another writer changed, renamed over or deleted it after the
//     service had it; no version on the service or in a mount cut or mixed,
//     nor on the service at any moment between steps;
//   - convergence: each mount holds what the service holds, byte for byte,
//     names that stay local aside;
//   - no strays: no local-only name or editor's temporary on the service, no
//     two files with the same bytes;
//   - liveness: no daemon crash, no call on a mount past the request timeout
//     (and a margin), no step stuck, SIGTERM ending a daemon cleanly, idle
//     within a minute of the faults stopping.
//
// Running it:
//   ctest -R SyncChecker                          the CI cases: fixed seeds of the passing mix (the
//                                                 full mix with KESTRO_SYNC_MIX=full)
//   KESTRO_SYNC_SEED=N [KESTRO_SYNC_MIX=full] build/tests/sync_checker/sync_checker_test
//       --gtest_filter='SyncChecker.SeedsFromTheEnvironment'    one seed again
//   KESTRO_SYNC_STEPS=0,4-7                       with KESTRO_SYNC_SEED: only these steps (a shrunk case)
//   KESTRO_SYNC_SCHEDULES=N                       N seeds from KESTRO_SYNC_FIRST_SEED (default: from the clock)
//   KESTRO_SYNC_BUDGET_SECONDS=S                  new seeds until S seconds are spent
//   KESTRO_SYNC_MIX=full                          every step and fault (default: passing, which leaves out
//                                                 the orderings the daemon is known to lose edits in today)
//   KESTRO_SYNC_SHRINK=1                          a failing schedule is shrunk to fewer steps that still fail
//   KESTRO_SYNC_REGRESSIONS=1                     also the regression table's cases that fail today
//   KESTRO_SYNC_VERBOSE=1                         every schedule printed, passing or not
// A failure prints the schedule as a list of steps with what each met, the
// findings, the trees and the daemons' logs, and the line that reruns it.
// Timing between the steps is part of the schedule, but the machine's load
// is not: a seed reproduces its schedule exactly and its failure most times.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "schedule.h"
#include "schedule_runner.h"
#include "segments.h"

namespace sync_checker {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

Mix mixFromEnvironment() {
  const auto name = environment("KESTRO_SYNC_MIX");
  if (!name) return Mix::passing;
  const auto mix = mixNamed(*name);
  if (!mix) ADD_FAILURE() << "KESTRO_SYNC_MIX is " << *name << "; it takes passing or full";
  return mix.value_or(Mix::passing);
}

std::string rerunLine(const Schedule& schedule, const std::optional<std::set<int>>& steps) {
  std::string line = "KESTRO_SYNC_SEED=" + std::to_string(schedule.seed) + " KESTRO_SYNC_MIX=" + mixName(schedule.mix);
  if (steps) line += " KESTRO_SYNC_STEPS=" + formatStepList(*steps);
  return line + " tests/sync_checker/sync_checker_test --gtest_filter=SyncChecker.SeedsFromTheEnvironment";
}

std::string kinds(const RunReport& report) {
  std::set<std::string> all;
  for (const auto& finding : report.findings) all.insert(finding.kind);
  std::string text;
  for (const auto& kind : all) text += (text.empty() ? "" : ", ") + kind;
  return text;
}

std::string failureText(const Schedule& schedule, const std::optional<std::set<int>>& steps, const RunReport& report) {
  std::string text = "the schedule:\n" + describe(schedule, report.outcomes) + "findings:\n";
  for (const auto& finding : report.findings) text += "  [" + finding.kind + "] " + finding.detail + "\n";
  text += "at quiescence:\n" + report.evidence;
  text += "rerun: " + rerunLine(schedule, steps) + "\n";
  return text;
}

// Step ids whose removal keeps a failure of one of `wanted` kinds: chunks
// halving down to single steps, each candidate run once.
std::set<int> shrink(const Schedule& full, const std::set<std::string>& wanted) {
  std::set<int> kept;
  for (const auto& step : full.steps) kept.insert(std::stoi(step.id));
  auto stillFails = [&](const std::set<int>& candidate) {
    const RunReport report = runSchedule(keepSteps(full, candidate));
    for (const auto& finding : report.findings)
      if (wanted.contains(finding.kind)) return true;
    return false;
  };
  for (std::size_t chunk = std::max<std::size_t>(kept.size() / 2, 1); chunk >= 1; chunk /= 2) {
    bool removedAny = true;
    while (removedAny) {
      removedAny = false;
      std::vector<int> ids(kept.begin(), kept.end());
      for (std::size_t start = 0; start < ids.size(); start += chunk) {
        std::set<int> candidate = kept;
        for (std::size_t i = start; i < std::min(ids.size(), start + chunk); ++i) candidate.erase(ids[i]);
        if (candidate.size() == kept.size()) continue;
        if (stillFails(candidate)) {
          kept = candidate;
          removedAny = true;
          std::cerr << "  shrunk to " << kept.size() << " steps: " << formatStepList(kept) << "\n";
          break;
        }
      }
    }
    if (chunk == 1) break;
  }
  return kept;
}

// Runs one schedule; a failure fails the test with everything needed to rerun it.
bool check(const Schedule& schedule, const std::optional<std::set<int>>& steps = std::nullopt) {
  const RunReport report = runSchedule(steps ? keepSteps(schedule, *steps) : schedule);
  std::cerr << "sync checker: seed " << schedule.seed << " (" << mixName(schedule.mix) << ", " << schedule.computers
            << " computer(s), " << (steps ? steps->size() : schedule.steps.size())
            << " steps): " << (report.findings.empty() ? "pass" : "FAIL [" + kinds(report) + "]") << " in "
            << static_cast<int>(report.seconds) << " s" << std::endl;
  if (environment("KESTRO_SYNC_VERBOSE")) std::cerr << describe(schedule, report.outcomes);
  if (report.findings.empty()) return true;
  ADD_FAILURE() << failureText(steps ? keepSteps(schedule, *steps) : schedule, steps, report);
  if (environment("KESTRO_SYNC_SHRINK")) {
    std::set<std::string> wanted;
    for (const auto& finding : report.findings) wanted.insert(finding.kind);
    const std::set<int> kept = shrink(steps ? keepSteps(schedule, *steps) : schedule, wanted);
    const Schedule small = keepSteps(schedule, kept);
    const RunReport again = runSchedule(small);
    std::cerr << "sync checker: seed " << schedule.seed << " shrunk to " << kept.size() << " steps ("
              << (again.findings.empty() ? "passed on the check run" : "FAIL [" + kinds(again) + "]") << "):\n"
              << failureText(small, kept, again);
  }
  return false;
}

// Seeds of the passing mix that CI runs: every step kind, faults, kills,
// outages and two computers among them, and they pass today. Each takes
// seconds.
const std::uint64_t kCiSeeds[] = {1, 3, 4, 5, 6, 9, 10, 11};

class SyncCheckerCi : public ::testing::TestWithParam<std::uint64_t> {};

// KESTRO_SYNC_MIX=full widens these to the full mix.
TEST_P(SyncCheckerCi, HoldsForItsSeed) { check(generateSchedule(GetParam(), mixFromEnvironment())); }

INSTANTIATE_TEST_SUITE_P(Seeds, SyncCheckerCi, ::testing::ValuesIn(kCiSeeds),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

// Schedules the checker found failing, in the full mix's step ids (the
// steps of a shrunk case, or every step when empty). Those that fail today
// run only with KESTRO_SYNC_REGRESSIONS=1 (or KESTRO_SYNC_MIX=full), until
// the daemon's fix lands and the case is marked as passing; a new failing
// seed goes here with what the checker saw.
struct Regression {
  const char* name;
  std::uint64_t seed;
  const char* steps;
  const char* found;
  bool passesToday;
};

void PrintTo(const Regression& regression, std::ostream* out) { *out << regression.name; }

const Regression kRegressions[] = {
    {"RenameOverANameARenameJustMade", 18200, "0,7,9,14,15",
     "save b, save a, 2.3 s, mv b d.md, 0.6 s, save a, mv a d.md: the mount keeps d.md with a's bytes, the "
     "service a.txt, and one operation stays pending for good",
     true},
    {"AnAppendRacingADownloadMixesTwoVersions", 2012, "5,8,11,13",
     "mv sub/a.txt d.md, a restart, the other client appends to d.md and 0.1 s later this computer appends: "
     "the append lands at the old end, over the start of the other client's segment, and that mixed version "
     "is what the mount and the service hold",
     false},
    {"AKillJustAfterATemporarySaveLeavesTheTemporary", 1004, "",
     "kill -9 just after a save by .e.txt.tmp renamed over: sub/.e.txt.tmp on the service and in the mount", true},
    {"ADeletedEditorBackupComesBackAsAConflictCopy", 2027, "",
     "vim's c.txt~, deleted by vim, comes back as \"c (conflicted copy ...).txt~\" on both sides", false},
    {"AConflictCopyOfIdenticalBytes", 2016, "",
     "a conflict copy holding the same bytes as the file beside it; an edit held open on B lost", true},
    {"AFileHeldOpenWhileAnotherComputerChangesIt", 2028, "",
     "A's version of sub/a.txt written through a file held open (#10+#31) is nowhere", true},
    {"StillPendingAMinuteAfterTheFaults", 2004, "",
     "pendingCount 3 a minute after the faults stopped; d.md and sub/a.txt differ, b.txt only on the service", true},
    {"ARenameOverAFileTheOtherClientJustChanged", 7, "27,29",
     "mv c.txt a.txt, and at once the other client appends to a.txt: the service refuses the move for good "
     "(\"Ya existe un elemento con ese nombre\"), the mount shows a.txt with c's bytes, the service keeps a.txt "
     "and c.txt, and pendingCount stays 1 (found in the passing mix)",
     true},
    {"ADownloadDrippedPastTheTimeoutBecomesTheFile", 2073, "",
     "a download answered 200 with 80 bytes dripped over 20 s: the append waiting on it took 19.8 s, and those "
     "80 bytes, not the file's, became a.txt here and, with the append, on the service",
     true},
    {"ACutVersionOfAFileTwoComputersEdit", 2091, "",
     "two computers: the service's a.txt~ and then a.txt hold a segment cut short; mount and service apart", false},
};

class SyncCheckerRegression : public ::testing::TestWithParam<Regression> {};

TEST_P(SyncCheckerRegression, StaysFixed) {
  const Regression& regression = GetParam();
  if (!regression.passesToday && !environment("KESTRO_SYNC_REGRESSIONS") &&
      environment("KESTRO_SYNC_MIX") != std::optional<std::string>("full"))
    GTEST_SKIP() << "fails today (" << regression.found << "); KESTRO_SYNC_REGRESSIONS=1 runs it";
  const std::string steps = regression.steps;
  check(generateSchedule(regression.seed, Mix::full), steps.empty() ? std::nullopt : parseStepList(steps));
}

INSTANTIATE_TEST_SUITE_P(Found, SyncCheckerRegression, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SyncChecker, SeedsFromTheEnvironment) {
  const auto seed = environment("KESTRO_SYNC_SEED");
  const auto schedules = environment("KESTRO_SYNC_SCHEDULES");
  const auto budget = environment("KESTRO_SYNC_BUDGET_SECONDS");
  if (!seed && !schedules && !budget)
    GTEST_SKIP() << "KESTRO_SYNC_SEED, KESTRO_SYNC_SCHEDULES or KESTRO_SYNC_BUDGET_SECONDS chooses the schedules";
  const Mix mix = mixFromEnvironment();
  if (seed) {
    std::optional<std::set<int>> steps;
    if (const auto list = environment("KESTRO_SYNC_STEPS")) {
      steps = parseStepList(*list);
      ASSERT_TRUE(steps) << "KESTRO_SYNC_STEPS is " << *list << "; it takes a list like 0,3,5-9";
    }
    check(generateSchedule(std::stoull(*seed), mix), steps);
    return;
  }
  const std::uint64_t first =
      environment("KESTRO_SYNC_FIRST_SEED")
          ? std::stoull(*environment("KESTRO_SYNC_FIRST_SEED"))
          : static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() / std::chrono::seconds(1)) *
                1000;
  const long count = schedules ? std::stol(*schedules) : 1000000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget ? std::stol(*budget) : 1L << 30);
  long ran = 0, failed = 0;
  for (std::uint64_t s = first; ran < count && std::chrono::steady_clock::now() < deadline; ++s, ++ran) {
    if (!check(generateSchedule(s, mix))) ++failed;
  }
  std::cerr << "sync checker: " << ran << " schedule(s) from seed " << first << ", " << failed << " failed"
            << std::endl;
}

// ---- the checker's own parts

TEST(SyncCheckerSchedule, IsAPureFunctionOfItsSeed) {
  for (std::uint64_t seed : {1ULL, 77ULL, 123456789ULL}) {
    EXPECT_EQ(describe(generateSchedule(seed, Mix::full)), describe(generateSchedule(seed, Mix::full)));
    EXPECT_NE(describe(generateSchedule(seed, Mix::full)), describe(generateSchedule(seed + 1, Mix::full)));
  }
}

TEST(SyncCheckerSchedule, AShrunkCaseKeepsItsStepIds) {
  const Schedule schedule = generateSchedule(5, Mix::full);
  const Schedule small = keepSteps(schedule, *parseStepList("1,3-4"));
  ASSERT_EQ(small.steps.size(), 3u);
  EXPECT_EQ(small.steps[0].id, "1");
  EXPECT_EQ(small.steps[2].id, "4");
  EXPECT_EQ(describe(small.steps[1]), describe(schedule.steps[3]));
  EXPECT_EQ(formatStepList({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
}

TEST(SyncCheckerSegments, AWholeVersionReadsAsItsSegmentsAndACutOneDoesNot) {
  SegmentBook book;
  book["3"] = segmentText(9, "3", "a.txt", 4);
  book["s1"] = segmentText(9, "s1", "sub/a.txt", 2);
  const std::string version = book["s1"] + book["3"];
  EXPECT_EQ(segmentIds(version, book), (std::vector<std::string>{"s1", "3"}));
  EXPECT_EQ(segmentIds("", book), std::vector<std::string>{});
  std::size_t where = 0;
  EXPECT_FALSE(segmentIds(version.substr(0, version.size() - 5), book, &where));
  EXPECT_EQ(where, book["s1"].size());
  // Two writes mixed: the start of one, the end of the other.
  EXPECT_FALSE(segmentIds(book["3"].substr(0, 10) + book["s1"].substr(10), book));
  EXPECT_FALSE(segmentIds(segmentText(8, "3", "a.txt", 4), book));
}

}  // namespace
}  // namespace sync_checker
