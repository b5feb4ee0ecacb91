/*
 * Draws a random test schedule from a seed, narrows it on request and prints it. Generator adds
 * steps turn by turn, choosing paths from a Belief about which files exist and which are open. For
 * the passing mix, PassingFilter then walks the finished list in order and judges each step
 * against those it has kept. Steps are numbered before anything is dropped, so an id means the
 * same step in the full, the passing and a shrunk schedule, and step lists as text are made of
 * these ids.
 */
#include "schedule.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "draw.h"

namespace sync_checker {
namespace {

const std::vector<std::string> kFiles{"a.txt", "b.txt", "c.txt", "d.md", "sub/a.txt", "sub/e.txt"};
const std::string kFolder = "sub";
constexpr int kSlots = 2;

const std::vector<std::string> kFaultPaths{"/api/desktop-drive/file",
                                           "/api/desktop-drive/list",
                                           "/api/desktop-drive/move",
                                           "/api/desktop-drive/delete",
                                           "/api/desktop-drive/folder",
                                           "/api/desktop-drive/file-url",
                                           "/download/*",
                                           "/api/*"};

// What the generator believes is there: the drive's names and the checker's
// own open files. A belief only: a step may still find otherwise, and the
// runner records what each step met.
struct Belief {
  std::set<std::string> present;
  bool folder = false;
  struct Held {
    bool open = false;
    int computer = 0;
    std::string path;
  };
  Held held[kSlots];
  int serviceDownFor = 0;  // steps until the service comes back; 0 when up
};

// The second chance applies to what the first leaves: about 85% of segments are short, 12% (80% of
// the other 15%) run to thousands of tokens and 3% to tens of thousands.
int segmentRepeats(Draw& draw) {
  if (draw.chance(85)) return draw.between(1, 40);
  if (draw.chance(80)) return draw.between(1000, 8000);
  return draw.between(20000, 50000);
}

int sleepAfter(Draw& draw) {
  // The bounds add up: 45 rolls in 100 give no sleep, 30 a short one, 18 a middling one and 7 a
  // long one.
  const int roll = draw.below(100);
  if (roll < 45) return 0;
  if (roll < 75) return draw.between(20, 300);
  if (roll < 93) return draw.between(300, 1200);
  return draw.between(1200, 3000);
}

class Generator {
 public:
  // Every choice comes from this one stream, so adding, removing or reordering a draw changes the
  // rest of the schedule for an existing seed.
  explicit Generator(std::uint64_t seed) : draw_(seed ^ 0x5eed5eed5eedULL) {
    schedule_.seed = seed;
    schedule_.mix = Mix::full;
  }

  Schedule run() {
    schedule_.computers = draw_.chance(30) ? 2 : 1;
    schedule_.writeBackDelayMs = draw_.pick(std::vector<int>{0, 50, 300, 1000, 2000});
    for (const auto& file : kFiles) {
      if (!draw_.chance(50)) continue;
      Step step;
      step.action = Action::remoteEdit;
      step.path = file;
      step.truncate = true;
      step.repeats = draw_.between(1, 30);
      // The number counts the files chosen, not the place in kFiles: with a.txt skipped and b.txt
      // taken, b.txt is "s0". Setup steps bypass add(), so they get no sleep and use up no step
      // number.
      step.id = "s" + std::to_string(schedule_.setup.size());
      schedule_.setup.push_back(step);
      belief_.present.insert(file);
      if (file.rfind(kFolder + "/", 0) == 0) belief_.folder = true;
    }
    const int count = draw_.between(20, 40);
    // A turn may add no step (a rename onto the same name) or several (held files closed before a
    // daemon is stopped), so the loop goes by the size of the list and can end a little past
    // `count`.
    while (static_cast<int>(schedule_.steps.size()) < count) {
      nextStep();
      // The countdown already runs in the turn that set it: 1 puts serviceUp right after
      // serviceDown, 3 leaves two turns in between. Turns that add no step count too.
      if (belief_.serviceDownFor > 0 && --belief_.serviceDownFor == 0) add(stepOf(Action::serviceUp));
    }
    // Whatever is still pending is finished here, so the generated list ends with no file held
    // open and the service up.
    closeAllHeld();
    if (belief_.serviceDownFor > 0) add(stepOf(Action::serviceUp));
    return schedule_;
  }

 private:
  void add(Step step) {
    step.sleepAfterMs = sleepAfter(draw_);
    // The id is the index the step is about to take, so it is set before the push. keepSteps()
    // relies on it being a plain number.
    step.id = std::to_string(schedule_.steps.size());
    schedule_.steps.push_back(std::move(step));
  }

  int computer() { return schedule_.computers == 2 ? draw_.below(2) : 0; }

  static Step stepOf(Action action, int computer = 0, std::string path = {}) {
    Step step;
    step.action = action;
    step.computer = computer;
    step.path = std::move(path);
    return step;
  }

  // Closes the held file of `slot` with a second segment.
  Step closeStep(int slot) {
    Step step = stepOf(Action::closeHeld, belief_.held[slot].computer, belief_.held[slot].path);
    step.repeats = segmentRepeats(draw_);
    step.slot = slot;
    // The belief changes at once, so the caller has to add the returned step.
    belief_.held[slot].open = false;
    return step;
  }

  bool isHeld(const std::string& path) const {
    for (const auto& held : belief_.held)
      if (held.open && held.path == path) return true;
    return false;
  }

  // A file name, most often one believed present when `present` says so.
  std::string file(bool present) {
    std::vector<std::string> candidates;
    for (const auto& name : kFiles)
      if (belief_.present.contains(name) == present) candidates.push_back(name);
    // When no name fits, and in some 15% of the other cases, any name is picked, so steps also
    // meet files that are missing or present against the belief.
    if (candidates.empty() || draw_.chance(15)) return draw_.pick(kFiles);
    return draw_.pick(candidates);
  }

  std::optional<std::string> remoteFile(bool present) { return file(present); }

  void noteWritten(const std::string& path) {
    belief_.present.insert(path);
    if (path.rfind(kFolder + "/", 0) == 0) belief_.folder = true;
  }

  void renamed(const std::string& from, const std::string& to) {
    // erase() returns 0 when `from` was not believed present; `to` is then not added, since the
    // rename would find nothing to move.
    if (belief_.present.erase(from)) noteWritten(to);
    for (auto& held : belief_.held)
      if (held.open && held.path == from) held.path = to;
  }

  void closeAllHeld() {
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!belief_.held[slot].open) continue;
      add(closeStep(slot));
    }
  }

  void nextStep() {
    // Out of 100 turns, about 40 write, 17 rename, remove or handle the folder, 8 use held files,
    // 17 act as the other client, 9 concern faults and 9 the daemons or the service.
    const int roll = draw_.below(100);
    if (roll < 40) return localWrite();
    if (roll < 57) return localStructure();
    if (roll < 65) return heldFile();
    if (roll < 82) return remote();
    if (roll < 91) return fault();
    return life();
  }

  void localWrite() {
    static const std::vector<Action> writes{Action::create,          Action::overwrite,      Action::append,
                                            Action::truncateToFirst, Action::saveTempRename, Action::saveSedStyle,
                                            Action::saveVimStyle,    Action::saveGioStyle};
    Step step = stepOf(draw_.pick(writes), computer());
    step.repeats = segmentRepeats(draw_);
    step.path = file(step.action != Action::create);
    // truncate(2) does not create a missing file, so it leaves the belief alone; after any of the
    // other writes the file is there.
    if (step.action != Action::truncateToFirst) noteWritten(step.path);
    add(step);
  }

  void localStructure() {
    const int roll = draw_.below(100);
    Step step = stepOf(Action::rename, computer());
    if (roll < 50) {
      step.action = Action::rename;
      step.path = file(true);
      step.path2 = file(draw_.chance(50));
      if (step.path2 == step.path) return;
      renamed(step.path, step.path2);
    } else if (roll < 80) {
      step.action = Action::remove;
      step.path = file(true);
      belief_.present.erase(step.path);
    } else if (roll < 90) {
      step.action = Action::makeFolder;
      step.path = kFolder;
      belief_.folder = true;
    } else {
      step.action = Action::removeFolder;
      step.path = kFolder;
    }
    add(step);
  }

  // Each open slot is first offered a close, then a file is opened in the first free slot. With
  // both slots open and neither picked for closing, the turn adds nothing.
  void heldFile() {
    for (int slot = 0; slot < kSlots; ++slot) {
      if (belief_.held[slot].open && draw_.chance(60)) return add(closeStep(slot));
    }
    for (int slot = 0; slot < kSlots; ++slot) {
      if (belief_.held[slot].open) continue;
      Step step = stepOf(Action::openHeld, computer());
      step.path = file(draw_.chance(80));
      step.repeats = segmentRepeats(draw_);
      step.slot = slot;
      step.truncate = draw_.chance(50);
      if (isHeld(step.path)) return;
      belief_.held[slot] = {true, step.computer, step.path};
      noteWritten(step.path);
      add(step);
      return;
    }
  }

  // These steps leave `computer` at 0 although no computer makes them; describe() and
  // PassingFilter go by the action instead.
  void remote() {
    const int roll = draw_.below(100);
    Step step;
    if (roll < 45) {
      const auto name = remoteFile(true);
      if (!name) return;
      step = stepOf(Action::remoteEdit, 0, *name);
      step.repeats = segmentRepeats(draw_);
      step.truncate = draw_.chance(50);
      noteWritten(step.path);
    } else if (roll < 65) {
      const auto name = remoteFile(true);
      if (!name) return;
      step = stepOf(Action::remoteDelete, 0, *name);
      // Now and then the folder, with whatever is in it.
      if (draw_.chance(15)) step.path = kFolder;
      belief_.present.erase(step.path);
    } else if (roll < 85) {
      const auto from = remoteFile(true);
      const auto to = remoteFile(draw_.chance(50));
      if (!from || !to || *from == *to) return;
      step = stepOf(Action::remoteRename, 0, *from);
      step.path2 = *to;
      renamed(*from, *to);
    } else {
      const auto name = remoteFile(true);
      if (!name) return;
      step = stepOf(Action::remoteRecreate, 0, *name);
      step.repeats = segmentRepeats(draw_);
      noteWritten(step.path);
    }
    add(step);
  }

  void fault() {
    if (draw_.chance(20)) return add(stepOf(Action::clearFaults));
    PlannedFault planned;
    planned.path = draw_.pick(kFaultPaths);
    planned.count = draw_.between(1, 3);
    // With the default timeout of 3 s, the first kind of delay is drawn from 200 to 2500 ms and
    // the second from 3500 to 6000 ms. The 500 ms on either side keep the two cases apart, and
    // PassingFilter keeps the first and drops the second.
    const int timeoutMs = schedule_.requestTimeoutSeconds * 1000;
    const int roll = draw_.below(100);
    if (roll < 25) {
      planned.kind = "delay";
      planned.delayMs = draw_.between(200, timeoutMs - 500);
    } else if (roll < 45) {
      planned.kind = "drop";
    } else if (roll < 75) {
      planned.kind = "status";
      planned.status = draw_.pick(std::vector<int>{500, 502, 503});
    } else if (roll < 88) {
      // Past the request timeout: the client must give up and try again.
      planned.kind = "delay";
      planned.delayMs = timeoutMs + draw_.between(500, 3000);
    } else {
      planned.kind = "slow";
    }
    Step step = stepOf(Action::fault);
    step.fault = planned;
    add(step);
  }

  void life() {
    const int roll = draw_.below(100);
    if (roll < 25) {
      // Closing comes before the stop, so no held file is open across a daemon's restart. The
      // files of both computers are closed, whichever daemon is stopped.
      closeAllHeld();
      return add(stepOf(Action::killDaemon, computer()));
    }
    if (roll < 45) {
      closeAllHeld();
      return add(stepOf(Action::termDaemon, computer()));
    }
    // While the service is down, these rolls fall through to the signal, so a second serviceDown
    // cannot come before the serviceUp that is due. The signal's share then grows from 30 to 55 in
    // 100.
    if (roll < 70 && belief_.serviceDownFor == 0) {
      belief_.serviceDownFor = draw_.between(1, 4);
      return add(stepOf(Action::serviceDown));
    }
    add(stepOf(Action::signal, computer()));
  }

  Draw draw_;
  Schedule schedule_;
  Belief belief_;
};

std::string computerName(int computer) { return computer == 0 ? "A" : "B"; }

bool within(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// The passing mix: the full schedule without the steps that make the
// orderings the daemon is known to lose edits in today. Each rule names its
// ordering; a rule goes when its fix lands.
class PassingFilter {
 public:
  bool keeps(const Step& step) {
    // Only kept steps change the filter's state: a dropped openHeld protects no file, and a
    // dropped step's sleep is not counted. follow() runs before the sleep is added, so a rename is
    // stamped with the time it starts.
    const bool keep = allowed(step);
    if (keep) follow(step);
    elapsedMs_ += keep ? step.sleepAfterMs : 0;
    return keep;
  }

 private:
  bool allowed(const Step& step) const {
    switch (step.action) {
      // A timed-out upload is not stopped: answers past the request timeout stay out.
      case Action::fault:
        return step.fault.kind != "slow" && (step.fault.kind != "delay" || step.fault.delayMs < kTimeoutMs);
      // A file held open while the service changes or deletes it loses edits:
      // nobody else touches a held file.
      case Action::remoteEdit:
      case Action::remoteDelete:
      case Action::remoteRename:
      case Action::remoteRecreate:
        return !heldBy(step.path, -1) && !heldBy(step.path2, -1);
      case Action::rename: {
        // A rename over a name a rename made moments before leaves the mount
        // and the service apart.
        const auto made = renamedInto_.find(step.path2);
        // With b.txt made by a rename at 1000 ms, another rename onto it at 6000 ms is dropped
        // (5000 is below 8000); from 9000 ms on it may stay.
        if (made != renamedInto_.end() && elapsedMs_ - made->second < kRenameSettleMs) return false;
        return !heldBy(step.path, step.computer) && !heldBy(step.path2, step.computer);
      }
      case Action::signal:
      case Action::clearFaults:
      case Action::serviceDown:
      case Action::serviceUp:
      case Action::killDaemon:
      case Action::termDaemon:
        return true;
      default:
        // The close of a slot in held_ stays even when the other computer holds a file at that
        // path. Dropped, it would leave the slot in held_, blocking later steps.
        return !heldBy(step.path, step.computer) || (step.action == Action::closeHeld && held_.contains(step.slot));
    }
  }

  // Whether a computer other than `computer` (any, for -1) holds a file at or below `path` open.
  bool heldBy(const std::string& path, int computer) const {
    if (path.empty()) return false;
    for (const auto& [slot, held] : held_) {
      // The held file is tested against the step's path as a folder, so deleting "sub" is blocked
      // while "sub/a.txt" is held.
      if (held.second != computer && within(held.first, path)) return true;
    }
    return false;
  }

  void follow(const Step& step) {
    if (step.action == Action::openHeld) held_[step.slot] = {step.path, step.computer};
    if (step.action == Action::closeHeld) held_.erase(step.slot);
    if (step.action == Action::rename || step.action == Action::remoteRename) {
      for (auto& [slot, held] : held_)
        if (held.first == step.path) held.first = step.path2;
    }
    if (step.action == Action::rename) renamedInto_[step.path2] = elapsedMs_;
  }

  // Matches the default of Schedule::requestTimeoutSeconds. The filter does not read the schedule,
  // so the two have to change together.
  static constexpr int kTimeoutMs = 3000;
  // How long after a rename made a name the passing mix renames over it.
  static constexpr int kRenameSettleMs = 8000;
  std::map<int, std::pair<std::string, int>> held_;  // slot -> path, computer
  std::map<std::string, int> renamedInto_;           // a local rename's target -> elapsedMs_ then
  int elapsedMs_ = 0;                                // the sleeps of the steps kept so far
};

}  // namespace

Schedule generateSchedule(std::uint64_t seed, Mix mix) {
  Schedule schedule = Generator(seed).run();
  if (mix == Mix::full) return schedule;
  schedule.mix = Mix::passing;
  PassingFilter filter;
  // The filter judges a step by the ones before it, so it must see each step once and in order.
  // The lambda refers to the one filter, as a copied predicate would otherwise carry its own
  // state.
  std::erase_if(schedule.steps, [&](const Step& step) { return !filter.keeps(step); });
  return schedule;
}

Schedule keepSteps(const Schedule& schedule, const std::set<int>& keep) {
  Schedule out = schedule;
  out.steps.clear();
  for (const Step& step : schedule.steps) {
    // Setup is copied whole and not parsed here: its ids start with "s", on which std::stoi would
    // throw.
    if (keep.contains(std::stoi(step.id))) out.steps.push_back(step);
  }
  return out;
}

std::string describe(const Step& step) {
  const std::string who = computerName(step.computer) + ": ";
  const std::string segment = " (" + std::to_string(step.repeats) + " tokens)";
  switch (step.action) {
    case Action::create:
      return who + "create " + step.path + segment;
    case Action::overwrite:
      return who + "truncate and rewrite " + step.path + segment;
    case Action::append:
      return who + "append to " + step.path + segment;
    case Action::truncateToFirst:
      return who + "truncate " + step.path + " to its first segment";
    case Action::rename:
      return who + "mv " + step.path + " " + step.path2;
    case Action::remove:
      return who + "rm " + step.path;
    case Action::makeFolder:
      return who + "mkdir " + step.path;
    case Action::removeFolder:
      return who + "rmdir " + step.path;
    case Action::saveTempRename:
      return who + "save " + step.path + " by a temporary renamed over" + segment;
    case Action::saveSedStyle:
      return who + "save " + step.path + " as sed -i does" + segment;
    case Action::saveVimStyle:
      return who + "save " + step.path + " as vim (backupcopy=no) does" + segment;
    case Action::saveGioStyle:
      return who + "save " + step.path + " as gedit (GIO) does" + segment;
    case Action::openHeld:
      return who + "open " + step.path + (step.truncate ? " (truncating)" : " (appending)") +
             " and write, kept open as #" + std::to_string(step.slot) + segment;
    case Action::closeHeld:
      return who + "write to held #" + std::to_string(step.slot) + " (" + step.path + ") and close" + segment;
    case Action::remoteEdit:
      return "other client: " + std::string(step.truncate ? "replace " : "append to ") + step.path + segment;
    case Action::remoteDelete:
      return "other client: delete " + step.path;
    case Action::remoteRename:
      return "other client: rename " + step.path + " -> " + step.path2;
    case Action::remoteRecreate:
      return "other client: delete and create anew " + step.path + segment;
    case Action::fault: {
      std::string text = "service fault: " + step.fault.kind;
      if (step.fault.kind == "delay") text += " " + std::to_string(step.fault.delayMs) + " ms";
      if (step.fault.kind == "status") text += " " + std::to_string(step.fault.status);
      return text + " on " + step.fault.path + " x" + std::to_string(step.fault.count);
    }
    case Action::clearFaults:
      return "service: faults cleared";
    case Action::serviceDown:
      return "service: stopped";
    case Action::serviceUp:
      return "service: started again";
    case Action::killDaemon:
      return who + "kill -9 fileproviderd, restart";
    case Action::termDaemon:
      return who + "SIGTERM fileproviderd, restart";
    case Action::signal:
      return who + "signal the daemon";
  }
  // Each action returns above, so only a value outside the enum gets here. Without a default case,
  // compilers can warn when a new action is not handled.
  return "?";
}

std::string describe(const Schedule& schedule, const std::vector<std::string>& outcomes) {
  std::ostringstream out;
  out << "seed " << schedule.seed << ", mix " << mixName(schedule.mix) << ", " << schedule.computers
      << " computer(s), write-back delay " << schedule.writeBackDelayMs << " ms, request timeout "
      << schedule.requestTimeoutSeconds << " s\n";
  for (std::size_t i = 0; i < schedule.setup.size(); ++i)
    out << "  #" << schedule.setup[i].id << " " << describe(schedule.setup[i]) << "\n";
  for (std::size_t i = 0; i < schedule.steps.size(); ++i) {
    const Step& step = schedule.steps[i];
    char sleep[32];
    std::snprintf(sleep, sizeof sleep, "%.2f", step.sleepAfterMs / 1000.0);
    out << "  #" << step.id << " " << describe(step);
    // Outcomes are matched by position and not by id, so they must come from a run of this very
    // schedule, not of the longer one it was cut from.
    if (i < outcomes.size() && !outcomes[i].empty()) out << "  => " << outcomes[i];
    out << "; sleep " << sleep << " s\n";
  }
  return out.str();
}

std::string mixName(Mix mix) { return mix == Mix::full ? "full" : "passing"; }

std::optional<Mix> mixNamed(const std::string& name) {
  if (name == "full") return Mix::full;
  if (name == "passing") return Mix::passing;
  return std::nullopt;
}

std::optional<std::set<int>> parseStepList(const std::string& text) {
  std::set<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    // Empty parts are skipped: "3,,5" gives {3,5}, and an empty text gives an empty set, not
    // nullopt.
    if (part.empty()) continue;
    const auto dash = part.find('-');
    try {
      // Without a dash, substr(0, npos) is the whole part. In "5-" or "-3" one side is empty, on
      // which std::stoi throws, as it does for a number too large for int; both end as nullopt.
      const int first = std::stoi(part.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
      if (first < 0 || last < first) return std::nullopt;
      for (int i = first; i <= last; ++i) out.insert(i);
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

std::string formatStepList(const std::set<int>& steps) {
  std::string out;
  // Each pass takes one run of consecutive ids, so {0,3,5,6,7,8,9} becomes "0,3,5-9". The inner
  // loop moves `it` to the start of the next run, so the for line has no increment.
  for (auto it = steps.begin(); it != steps.end();) {
    const int first = *it;
    int last = first;
    while (++it != steps.end() && *it == last + 1) last = *it;
    if (!out.empty()) out += ",";
    out += std::to_string(first);
    if (last != first) out += "-" + std::to_string(last);
  }
  return out;
}

}  // namespace sync_checker
