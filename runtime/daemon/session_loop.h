#pragma once

struct fuse_session;

namespace fpd {

// How many of the kernel's requests a mount answers at once. A request may
// wait on the network (the first open of a file not yet downloaded, the first
// listing of a folder), and every one waiting holds a worker; the rest must
// still find one free, so that a cached file opens, and a listed folder lists,
// while many downloads are slow. libfuse's default of ten workers was taken
// whole by ten slow downloads. A waiting worker is a sleeping thread: cheap.
inline constexpr unsigned kMaxSessionWorkers = 256;
// Workers kept when the kernel is quiet.
inline constexpr unsigned kIdleSessionWorkers = 16;

// Runs the session's multi-threaded loop, up to kMaxSessionWorkers threads,
// until the file system is unmounted or the session is told to exit; returns
// libfuse's answer (0 when it ended normally). Blocks the calling thread.
int runSessionLoop(fuse_session* session);

}  // namespace fpd
