#pragma once

#include <string>
#include <vector>

#include "schedule.h"

namespace sync_checker {

// One thing the checker saw go wrong. Kinds: "lost edit", "cut or mixed",
// "divergence", "stray", "duplicate", "crash", "unclean stop", "no mount",
// "slow call", "hung", "not idle".
struct Finding {
  std::string kind;
  std::string detail;
};

struct RunReport {
  std::vector<std::string> outcomes;  // what each step met, one per step
  std::vector<Finding> findings;      // empty when the schedule passed
  std::string evidence;               // the trees at quiescence and the daemons' logs, for a failure
  double seconds = 0;
};

// Runs `schedule` against a fresh devservice and one or two fresh
// fileproviderd mounts in the test process's temporary home, drives them to
// quiescence, and checks what they left (see sync_checker_test.cpp). Takes
// seconds; every daemon, mount and service is gone when it returns. Test
// code; one call at a time per process (the home is the process's).
RunReport runSchedule(const Schedule& schedule);

}  // namespace sync_checker
