// Preloaded into a process under test: when the process ends through exit()
// (returning from main included), so that its exit handlers and static
// destructors run, this appends "<pid> exited normally\n" to the file named by
// KESTRO_EXIT_WITNESS_FILE. A process that leaves through _Exit, or dies of a
// signal, leaves no line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((destructor)) void witnessNormalExit() {
  const char* path = std::getenv("KESTRO_EXIT_WITNESS_FILE");
  if (!path || !*path) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%ld exited normally\n", static_cast<long>(::getpid()));
  if (length > 0) (void)!::write(fd, line, static_cast<std::size_t>(length));
  ::close(fd);
}

}  // namespace
