#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sync_checker {

// What one step of a schedule does. Paths are relative to the checker's
// folder in the drive ("a.txt", "sub/e.txt").
enum class Action {
  // Through a computer's mount (Step::computer):
  create,           // O_CREAT|O_EXCL, the new version, close
  overwrite,        // O_TRUNC, the new version, close
  append,           // O_APPEND, one more segment, close
  truncateToFirst,  // truncate(2) down to the first segment
  rename,           // rename(2), over the target when it exists
  remove,           // unlink(2)
  makeFolder,       // mkdir(2)
  removeFolder,     // rmdir(2)
  saveTempRename,   // the document written to ".NAME.tmp", renamed over
  saveSedStyle,     // sed -i: "sedXXXXXX" beside it, renamed over
  saveVimStyle,     // vim, backupcopy=no: swap file and probe, original renamed to NAME~, new file, backup removed
  saveGioStyle,     // GIO (gedit): ".goutputstream-XXXXXX", fsync, renamed over
  openHeld,         // opened for writing (O_APPEND, O_TRUNC when Step::truncate) and a first segment written; kept open
  closeHeld,        // the held file gets a second segment and is closed
  // Another client, on the service's folder directly:
  remoteEdit,      // the file replaced whole (appended to unless Step::truncate); created when missing
  remoteDelete,    // file or folder
  remoteRename,    // over the target when it exists
  remoteRecreate,  // deleted, then created anew under the same name
  // Faults and the daemons' lives:
  fault,        // one fault of the service's control interface (Step::fault)
  clearFaults,  // every fault gone
  serviceDown,  // the service stopped
  serviceUp,    // the service started again on its port
  killDaemon,   // kill -9 of Step::computer's daemon, the mount undone, a restart
  termDaemon,   // SIGTERM, which must end it cleanly, then a restart
  signal,       // the host tool signals the daemon's root
};

// A fault as the service's control interface takes it.
struct PlannedFault {
  std::string path;  // "/api/desktop-drive/file", "/download/*", ...
  std::string kind;  // "delay", "drop", "status", "slow"
  int count = 1;
  int delayMs = 0;
  int status = 0;
};

struct Step {
  Action action = Action::signal;
  // The step's name in the schedule, kept when a shrunk case leaves steps
  // out: "s2" for the third setup file, "17" for the eighteenth step. The
  // segment a step writes carries it.
  std::string id;
  int computer = 0;  // which computer, for the mount's and the daemons' steps
  std::string path;
  std::string path2;  // rename's target
  int repeats = 0;    // the length of the segment a write adds, in tokens
  int slot = 0;       // held-open steps
  bool truncate = false;
  PlannedFault fault;
  int sleepAfterMs = 0;
};

// How wide the mix of steps is. `full` is everything; `passing` is the same
// schedule less the steps that make the orderings the daemon is known to lose
// edits in today (so a passing schedule's steps keep their ids in the full one).
enum class Mix { passing, full };

struct Schedule {
  std::uint64_t seed = 0;
  Mix mix = Mix::passing;
  int computers = 1;
  int writeBackDelayMs = 2000;
  int requestTimeoutSeconds = 3;
  // Files on the service before the daemons start (remoteEdit steps).
  std::vector<Step> setup;
  std::vector<Step> steps;
};

// The whole schedule of `seed`, a pure function of its arguments.
Schedule generateSchedule(std::uint64_t seed, Mix mix);

// The schedule with only the steps whose id is in `keep` (a shrunk case).
Schedule keepSteps(const Schedule& schedule, const std::set<int>& keep);

// "A: rename a.txt -> b.txt", "other: edit c.txt (replace, 12 tokens)", ...
std::string describe(const Step& step);
// The schedule as a readable list, one step a line with its number and the
// sleep after it; `outcomes` (one per step, may be shorter) appended.
std::string describe(const Schedule& schedule, const std::vector<std::string>& outcomes = {});

std::string mixName(Mix mix);
std::optional<Mix> mixNamed(const std::string& name);

// "0,3,5-9" -> {0,3,5,6,7,8,9}; nullopt when not of that form.
std::optional<std::set<int>> parseStepList(const std::string& text);
std::string formatStepList(const std::set<int>& steps);

}  // namespace sync_checker
