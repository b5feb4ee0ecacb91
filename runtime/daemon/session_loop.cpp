// The worker limit is set through the loop configuration of libfuse 3.12 and
// later; the rest of the daemon keeps the API version it was written for.
#define FUSE_USE_VERSION 312
#include "session_loop.h"

#include <fuse_lowlevel.h>

namespace fpd {

int runSessionLoop(fuse_session* session) {
  fuse_loop_config* config = fuse_loop_cfg_create();
  if (!config) return -1;
  fuse_loop_cfg_set_clone_fd(config, 0);
  fuse_loop_cfg_set_max_threads(config, kMaxSessionWorkers);
  fuse_loop_cfg_set_idle_threads(config, kIdleSessionWorkers);
  const int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  return result;
}

}  // namespace fpd
