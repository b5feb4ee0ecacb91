/*
 * Moves local edits that were never sent into a dated folder where the user can find them. All
 * input is checked before the disk is touched; then a new batch folder is made under the root and
 * the domain's label, and each edit's drive path is rebuilt inside it. A file is placed by a
 * rename that refuses to replace, or across file systems by a synced copy, and a taken name leads
 * to a numbered one. From the batch folder on, trouble with one edit is recorded in the report and
 * the rest go on.
 */
#include "recovery_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "daemon_log.h"
#include "durable_folder.h"

namespace fpd {

namespace {

// Bounds each search for a free name; a search that runs out ends in EEXIST instead of looping on.
constexpr unsigned kMostNumberedNames = 1000;

platform::Error badInput(const std::string& what) { return platform::Error(platform::kPOSIXErrorDomain, EINVAL, what); }

// The parts of a relative drive path, or nothing when it is not one.
std::optional<std::vector<std::string>> drivePathParts(std::string_view path) {
  // A NUL is refused because the system calls would cut the path short there.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is <= so that a trailing slash yields one last empty part and is refused: in "a/"
  // the second round starts at 2, equal to the size. "a/b.txt" gives "a" and "b.txt", then start
  // is 8, past the size of 7.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    // Refusing ".." keeps the rebuilt path inside the batch folder.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// "name" for n = 1, otherwise "name (n)" before the extension.
std::string numberedName(const std::string& name, unsigned n) {
  if (n == 1) return name;
  std::size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".profile" becomes ".profile (2)", while
  // "notes.txt" becomes "notes (2).txt" and "a.tar.gz" becomes "a.tar (2).gz".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder answers false: enterFolder then tries the
  // next number and makeFolders fails with ENOTDIR.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing folder of the absolute or relative `path`, owner-only.
platform::Status makeFolders(const std::string& path) {
  // The search starts at 1 to skip a leading slash, whose prefix would be empty. "/a/b" makes
  // "/a", then with npos the whole "/a/b", and returns.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && !(errno == EEXIST && isFolder(prefix))) {
      return platform::fail(platform::Error::posix(errno == EEXIST ? ENOTDIR : errno, "cannot create " + prefix));
    }
    if (slash == std::string::npos) return platform::ok();
  }
}

// The folder `name` in `parent`, created when missing; when something that is
// not a folder has the name, the next numbered name that is or can be one.
platform::Result<std::string> enterFolder(const std::string& parent, const std::string& name) {
  for (unsigned n = 1; n <= kMostNumberedNames; ++n) {
    const std::string folder = parent + "/" + numberedName(name, n);
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return platform::fail(platform::Error::posix(errno, "cannot create " + folder));
    // An existing folder is shared, so "docs/x" and "docs/y" of one batch meet in the same "docs".
    // If an earlier edit put a file named "docs" there, they go to "docs (2)".
    if (isFolder(folder)) return folder;
  }
  return platform::fail(platform::Error::posix(EEXIST, "no free name for " + parent + "/" + name));
}

// Copies `from` (an open regular file) into `fd`, then makes it durable.
platform::Status copyContents(int from, int to, const struct stat& source, const std::string& what) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail(platform::Error::posix(errno, "cannot read " + what));
    }
    // A write may take fewer bytes than asked, so the rest of the buffer is offered again until
    // all of it is out.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return platform::fail(platform::Error::posix(errno, "cannot write the copy of " + what));
      }
      done += put;
    }
  }
  ::fchmod(to, source.st_mode & 0777);
  // Set after the last write, which would change the modification time again, and before the
  // fsync, which then covers contents, mode and times together.
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  ::futimens(to, times);
  if (::fsync(to) != 0) return platform::fail(platform::Error::posix(errno, "cannot sync the copy of " + what));
  return platform::ok();
}

// Across file systems: a durable copy beside the destination, linked into
// place under the first free name, and only then the staged file removed.
platform::Result<std::string> copyAcross(const std::string& staged, const struct stat& source,
                                         const std::string& folder, const std::string& name) {
  const int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return platform::fail(platform::Error::posix(errno, "cannot open " + staged));
  // The temporary lies in the destination folder because a hard link cannot cross file systems.
  // mkostemp replaces the X's in place, so the string then holds the real name.
  std::string temporary = folder + "/.recovering-XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return platform::fail(platform::Error::posix(error, "cannot create a file in " + folder));
  }
  auto copied = copyContents(in, out, source, staged);
  ::close(in);
  // Close can report a late write error; an earlier failure is kept in preference to it.
  if (::close(out) != 0 && copied)
    copied = platform::fail(platform::Error::posix(errno, "cannot write the copy of " + staged));
  if (!copied) {
    ::unlink(temporary.c_str());
    return platform::fail(copied.error());
  }
  std::optional<std::string> placed;
  for (unsigned n = 1; n <= kMostNumberedNames && !placed; ++n) {
    const std::string destination = folder + "/" + numberedName(name, n);
    // link fails with EEXIST instead of replacing, and the name appears only once the contents are
    // complete and synced.
    if (::link(temporary.c_str(), destination.c_str()) == 0) {
      placed = destination;
    } else if (errno != EEXIST) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return platform::fail(platform::Error::posix(error, "cannot place " + destination));
    }
  }
  ::unlink(temporary.c_str());
  if (!placed) return platform::fail(platform::Error::posix(EEXIST, "no free name for " + folder + "/" + name));
  KESTRO_CHECK(syncFolder(folder));
  // The staged file goes only after the copy and its folder entry are synced, so an interruption
  // leaves two files rather than none. If the removal fails, the copy still counts as the result.
  if (::unlink(staged.c_str()) == 0) (void)syncFolder(parentOf(staged));
  return *placed;
}

// Moves one staged file to `folder`/`name` (or the first free numbered name).
platform::Result<std::string> moveFile(const std::string& staged, const std::string& folder, const std::string& name) {
  struct stat source {};
  if (::lstat(staged.c_str(), &source) != 0)
    return platform::fail(platform::Error::posix(errno, "cannot find " + staged));
  // lstat shows a link as a link, so a staged link is refused here rather than moved.
  if (!S_ISREG(source.st_mode)) return platform::fail(badInput(staged + " is not a regular file"));
  for (unsigned n = 1; n <= kMostNumberedNames; ++n) {
    const std::string destination = folder + "/" + numberedName(name, n);
    // The kernel tests and renames in one step, so a file that appears at the destination
    // meanwhile is not overwritten; EEXIST moves on to the next number.
    int moved = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without no-replace renames: a link never replaces either.
      moved = ::link(staged.c_str(), destination.c_str());
      if (moved == 0) {
        // The new name must be on disk before the staged one is removed, or a power cut could lose
        // both.
        KESTRO_CHECK(syncFolder(folder));
        ::unlink(staged.c_str());
      } else if (errno == EPERM) {
        errno = EXDEV;
      }
    }
    if (moved == 0) {
      KESTRO_CHECK(syncFolder(folder));
      (void)syncFolder(parentOf(staged));
      return destination;
    }
    // copyAcross searches the numbered names from 1 again, so nothing of this loop's count is
    // passed on.
    if (errno == EXDEV) return copyAcross(staged, source, folder, name);
    if (errno != EEXIST) return platform::fail(platform::Error::posix(errno, "cannot move " + staged));
  }
  return platform::fail(platform::Error::posix(EEXIST, "no free name for " + folder + "/" + name));
}

// The label as one folder name.
std::optional<std::string> folderLabel(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    // A slash would split the label into two folders: "Work/Home" becomes "Work-Home".
    if (c == '/' || c == '\0') c = '-';
  }
  // Refuses an empty label and one of dots alone, which covers "." and "..", so the domain folder
  // stays below the root.
  if (name.find_first_not_of('.') == std::string::npos) return std::nullopt;
  return name;
}

}  // namespace

platform::Result<std::string> recoveryRoot() {
  return recoveryRootFor(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

platform::Result<std::string> recoveryRootFor(const char* dataHome, const char* home) {
  // A relative or empty value counts as unset. With no data home and a home of "/home/u", the root
  // lies under "/home/u/.local/share".
  if (dataHome && dataHome[0] == '/') return std::string(dataHome) + "/Kestro Recovery";
  if (home && home[0] == '/') return std::string(home) + "/.local/share/Kestro Recovery";
  return platform::fail(badInput("neither XDG_DATA_HOME nor HOME names a folder"));
}

platform::Result<RecoveryReport> moveToRecovery(std::string_view root, std::string_view domainLabel,
                                                const std::vector<UnsentEdit>& edits,
                                                std::chrono::system_clock::time_point when, WallClock clock) {
  if (root.empty() || root.front() != '/') return platform::fail(badInput("the recovery root must be absolute"));
  const auto label = folderLabel(domainLabel);
  if (!label) return platform::fail(badInput("no usable domain label: \"" + std::string(domainLabel) + "\""));
  // Every path is split before anything is created, so one bad path fails the whole call with no
  // file moved.
  std::vector<std::vector<std::string>> parts;
  for (const auto& edit : edits) {
    auto pathParts = drivePathParts(edit.drivePath);
    if (!pathParts) return platform::fail(badInput("not a drive path: \"" + edit.drivePath + "\""));
    parts.push_back(std::move(*pathParts));
  }
  RecoveryReport report;
  // With nothing to move no folder is made, and the report's folder stays empty.
  if (edits.empty()) return report;

  const std::string domainFolder = std::string(root) + "/" + *label;
  KESTRO_CHECK(makeFolders(domainFolder));
  const std::string stamp = localTimestamp(when, clock);
  for (unsigned n = 1; n <= kMostNumberedNames && report.folder.empty(); ++n) {
    const std::string batch = domainFolder + "/" + stamp + (n == 1 ? "" : " " + std::to_string(n));
    // Only a folder created here is taken, so two batches in the same second stay apart: the
    // second gets the stamp followed by " 2".
    if (::mkdir(batch.c_str(), 0700) == 0) {
      report.folder = batch;
    } else if (errno != EEXIST) {
      return platform::fail(platform::Error::posix(errno, "cannot create " + batch));
    }
  }
  if (report.folder.empty()) return platform::fail(platform::Error::posix(EEXIST, "no free folder in " + domainFolder));
  KESTRO_CHECK(syncFolder(domainFolder));

  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& edit = edits[i];
    platform::Result<std::string> folder = report.folder;
    // Enters all parts but the last: for "a/b/c.txt" it enters "a", then "b", and leaves "c.txt"
    // as the file name. The first failure ends the walk, and its error becomes this edit's result.
    for (std::size_t p = 0; p + 1 < parts[i].size() && folder; ++p) folder = enterFolder(*folder, parts[i][p]);
    auto moved = folder ? moveFile(edit.stagedFile, *folder, parts[i].back())
                        : platform::Result<std::string>(platform::fail(folder.error()));
    if (moved) {
      report.moved.push_back({edit.drivePath, std::move(*moved)});
    } else {
      // A failed edit keeps its staged path and its error, so each edit ends in exactly one of the
      // two lists.
      report.left.push_back({edit.drivePath, edit.stagedFile, std::move(moved).error()});
    }
  }
  return report;
}

platform::Result<RecoveryReport> putAwayUnsentEdits(std::string_view logLabel, std::string_view domainLabel,
                                                    const std::vector<UnsentEdit>& edits) {
  // The root is settled first, so without a usable environment the call fails before any edit is
  // touched.
  const std::string root = KESTRO_TRY(recoveryRoot());
  auto report = KESTRO_TRY(moveToRecovery(root, domainLabel, edits, std::chrono::system_clock::now()));
  // Logs the moved edits only; those left behind reach the caller in the report.
  for (const auto& moved : report.moved)
    logLine(std::string(logLabel) + ": unsent edit " + moved.drivePath + " is now " + moved.recoveredFile);
  return report;
}

}  // namespace fpd
