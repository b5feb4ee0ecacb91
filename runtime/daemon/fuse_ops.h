#pragma once

struct fuse_lowlevel_ops;

namespace fpd {

// The kernel side of a DomainMount: libfuse's low-level operations, each a
// thin wrapper that calls the mount (the session's user data) and replies,
// errors through errnoFor. Reading only: writing operations are absent, so
// the kernel refuses them.
const fuse_lowlevel_ops& fuseOperations();

}  // namespace fpd
