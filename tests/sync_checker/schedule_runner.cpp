/*
 * Plays a schedule of file operations against a service and one or two computers whose daemons
 * mount it, and reports what went wrong. Run does setup on the service, starts the daemons,
 * performs the steps in order, then waits for quiescence and compares the final trees. Writes are
 * made of segments recorded in a book, so a file's bytes can be read back as step ids, and a
 * ledger tracks which versions must survive. A watchdog thread shares the findings and the current
 * step with the main thread under two mutexes, and it is joined before the computers are
 * destroyed.
 */
#include "schedule_runner.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "computer.h"
#include "ledger.h"
#include "local_only_names.h"
#include "segments.h"
#include "service_side.h"

namespace sync_checker {
namespace {

using Clock = std::chrono::steady_clock;

// The drive folder the checker works in: the user's own, where files may be created.
const std::string kChecked = "Kestro/Mis archivos";

// A call on a mount may wait for the network up to the request timeout (a
// read of a file not yet downloaded); past this much beyond it, it is too slow.
constexpr std::chrono::seconds kSlowCallMargin{7};
// A step still running after this long is stuck: the watchdog kills the
// daemons, which frees any call waiting on their mounts.
constexpr std::chrono::seconds kHungStep{45};
// How long the daemons get, once the faults stop, to send everything and agree with the service.
constexpr std::chrono::seconds kQuiescenceLimit{60};

std::string errnoName(int error) {
  // strerrorname_np returns null for a number it does not know, so the number itself is printed
  // then, as in "errno 9999".
  const char* name = ::strerrorname_np(error);
  return name ? name : "errno " + std::to_string(error);
}

// Writes all of `bytes`; 0 or the errno of the failed call.
int writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from `done`. An interrupted
    // call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// open, write all, (fsync,) close: 0 or the first errno.
int writeFile(const std::string& path, int flags, const std::string& bytes, bool sync = false) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, bytes);
  if (!error && sync && ::fsync(fd) != 0) error = errno;
  // close is called whatever happened before, so the descriptor never leaks, and its own error
  // counts because a write can be reported as failed as late as here. It does not replace an
  // earlier error.
  if (::close(fd) != 0 && !error) error = errno;
  return error;
}

// The whole file, or the errno of the failed call.
struct ReadResult {
  std::string bytes;
  int error = 0;
};
// A read that fails halfway leaves the bytes read so far in the result, so callers must look at
// `error` before they use `bytes`.
ReadResult readBytes(const std::string& path) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// "docs/a.txt" gives "docs", and a path without a slash gives the empty string, which besideIt
// takes to mean the top folder.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Puts `name` in the same folder as `path`: "docs/a.txt" with "4913" gives "docs/4913", while
// "a.txt" gives plain "4913" with no leading slash.
std::string besideIt(const std::string& path, const std::string& name) {
  const std::string parent = parentOf(path);
  return parent.empty() ? name : parent + "/" + name;
}

// Tests each part of the path and not just the last, so an ordinary file inside a local-only
// folder counts as local-only too.
bool hasLocalOnlyPart(const std::string& path) {
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (fpd::isLocalOnlyName(part)) return true;
  }
  return false;
}

// A folder's files (bytes, or "<unreadable: E...>") and folders, by path
// relative to it.
struct Tree {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;
};

// Reads a whole tree into memory. A root that does not exist gives an empty tree and not an error,
// so a recovery folder that was never made reads as having nothing in it. With `serviceFolder`
// set, two kinds of entry that belong to the service's storage are left out.
Tree readTree(const std::string& root, bool serviceFolder) {
  Tree tree;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  // increment sets `ec` anew before the condition tests it, so only a failure of the listing
  // itself ends the walk; an error left in `ec` by the body does not.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (serviceFolder && (name == ".devservice" || name.rfind(".kestro-upload-", 0) == 0)) {
      // Skipping the entry is not enough for a folder: without this the iterator would still go
      // down into it and list its contents.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    const std::string relative = std::filesystem::relative(it->path(), root, ec).string();
    // The type check has an error of its own and falls through to the file branch when it fails,
    // where an entry that has vanished gives ENOENT and is skipped.
    std::error_code typeError;
    if (it->is_directory(typeError)) {
      tree.folders.insert(relative);
    } else {
      const ReadResult read = readBytes(it->path().string());
      if (read.error == ENOENT) continue;  // gone since the listing: a change under way
      tree.files[relative] = read.error ? "<unreadable: " + errnoName(read.error) + ">" : read.bytes;
    }
  }
  return tree;
}

// Used on the mounts' trees before they are compared with the service, because local-only names
// are expected to exist on one computer and nowhere else.
Tree withoutLocalOnly(const Tree& tree) {
  Tree out;
  for (const auto& [path, bytes] : tree.files)
    if (!hasLocalOnlyPart(path)) out.files.emplace(path, bytes);
  for (const auto& folder : tree.folders)
    if (!hasLocalOnlyPart(folder)) out.folders.insert(folder);
  return out;
}

// A file's bytes as the segments they are made of ("3+7"), or where they stop being whole.
std::string segmentsText(const std::string& bytes, const SegmentBook& book) {
  // readTree stores a read failure as text in place of the bytes, so that text is passed on as it
  // is and not parsed as segments.
  if (bytes.rfind("<unreadable", 0) == 0) return bytes;
  std::size_t where = 0;
  // On failure `where` holds the offset at which the bytes stopped matching, and up to 48 bytes
  // from there are quoted, with unprintable ones shown as '?'.
  const auto ids = segmentIds(bytes, book, &where);
  if (!ids) {
    std::string there;
    for (const char c : bytes.substr(where, 48)) there += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return "<not whole segments from byte " + std::to_string(where) + " of " + std::to_string(bytes.size()) + ": \"" +
           there + "\">";
  }
  if (ids->empty()) return "<empty>";
  std::string text;
  // Segments 3 and 7 come out as "#3+#7", the same form in which findings name steps.
  for (const auto& id : *ids) text += (text.empty() ? "#" : "+#") + id;
  return text;
}

// Folders come first, then files with their segments. The indent puts the list under the heading
// that checkFinalTrees gives each place in the evidence.
std::string describeTree(const Tree& tree, const SegmentBook& book) {
  std::string text;
  for (const auto& folder : tree.folders) text += "    " + folder + "/\n";
  for (const auto& [path, bytes] : tree.files) text += "    " + path + "  " + segmentsText(bytes, book) + "\n";
  return text.empty() ? "    (empty)\n" : text;
}

// Walks back from the end until it has passed count + 1 newlines, the first of them being the one
// that ends the text. With count 1, "a\nb\n" gives "\nb\n". A text with fewer lines is returned
// whole.
std::string lastLines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t lines = 0; at > 0 && lines <= count; --at) {
    if (text[at - 1] == '\n') ++lines;
  }
  return text.substr(at);
}

// One execution of one schedule. The object is used once: run() starts the watchdog thread, and
// must join it before the object goes away.
class Run {
 public:
  explicit Run(const Schedule& schedule)
      : schedule_(schedule), ledger_([this](const std::string& path) { return serviceSegments(path); }) {}

  // The order matters: the service must be up before setup writes to it and before its address is
  // given to the computers, and setup is finished before a daemon mounts, so the first listing
  // already shows those files.
  RunReport run() {
    const auto started = Clock::now();
    service_.emplace(home_.path() + "/service");
    for (const Step& step : schedule_.setup) remoteStep(step);
    for (int c = 0; c < schedule_.computers; ++c) {
      computers_.push_back(std::make_unique<Computer>(home_.path() + (c == 0 ? "/a" : "/b"), service_->baseUrl()));
      if (!computers_.back()->configured()) find("no mount", "the host tool could not configure computer " + who(c));
    }
    // Started only when computers_ is complete, because the watchdog walks that vector without a
    // lock. It stays quiet until the first beginStep, so mounting is not timed.
    watchdog_ = std::thread([this] { watch(); });
    // A finding here means that a computer could not be configured or mounted. The steps and the
    // quiescence are then skipped, but the shutdown below still runs.
    for (int c = 0; c < schedule_.computers && report_.findings.empty(); ++c) {
      if (!computers_[static_cast<std::size_t>(c)]->start(daemonArguments()))
        find("no mount", "computer " + who(c) + "'s daemon did not mount");
      // The folder listed once, as a user opening it would.
      (void)daemon_test::run("ls -R " + shellQuoted(mountPath(c, "")) + " >/dev/null 2>&1");
    }
    if (report_.findings.empty()) {
      for (const Step& step : schedule_.steps) {
        // After a hang the daemons have been killed, so further steps would only report the
        // consequences.
        if (hung()) break;
        beginStep(describe(step));
        const auto stepStarted = Clock::now();
        report_.outcomes.push_back(perform(step));
        lastStep_ = step.id;
        const auto took = Clock::now() - stepStarted;
        // The limit is for the whole step, which can be several calls. With a request timeout of 5
        // s it is 12 s. Steps on the service or the daemons are not held to it, since starting a
        // process takes its own time.
        if (touchesMount(step.action) &&
            took > std::chrono::seconds(schedule_.requestTimeoutSeconds) + kSlowCallMargin) {
          find("slow call", "step #" + step.id + " (" + describe(step) + ") took " +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                                " ms");
        }
        // The watch ends before the scan and the sleep, so a long sleepAfterMs can't be taken for
        // a hung step.
        endStep();
        noticeCrashes();
        scanService();
        // The service looked at every tenth of a second meanwhile: a version
        // that is there only for a moment was there all the same.
        const auto wake = Clock::now() + std::chrono::milliseconds(step.sleepAfterMs);
        while (Clock::now() < wake) {
          // Sleeps in slices of 100 ms and a shorter last one, so a sleep of 250 ms gives three
          // scans, after about 100, 200 and 250 ms.
          std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), wake - Clock::now()));
          scanService();
        }
      }
      beginStep("quiescence");
      quiesce();
      endStep();
    }
    // The watchdog goes first, since stopAll destroys the computers it would otherwise ask for
    // stacks or kill.
    stopWatchdog();
    stopAll();
    report_.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return report_;
  }

 private:
  // Relies on the order of the enumerators: the actions done through a mount come up to and
  // including closeHeld. A new action has to be placed on the right side of it.
  static bool touchesMount(Action action) { return action <= Action::closeHeld; }
  static std::string who(int computer) { return computer == 0 ? "A" : "B"; }

  // The write-back delay and request timeout vary with the schedule, while the poll interval and
  // listing time are fixed low so that remote changes show up soon in a run.
  std::vector<std::string> daemonArguments() const {
    return {"--write-back-delay", std::to_string(schedule_.writeBackDelayMs),
            "--poll-interval",    "1",
            "--listing-ttl",      "1",
            "--request-timeout",  std::to_string(schedule_.requestTimeoutSeconds)};
  }

  // An empty path gives the checked folder itself, without a trailing slash. The computer's index
  // must be in range, which the callers check.
  std::string mountPath(int computer, const std::string& path) const {
    const std::string folder = computers_[static_cast<std::size_t>(computer)]->path(kChecked);
    return path.empty() ? folder : folder + "/" + path;
  }

  // Takes findingsMutex_ itself, so it must not be called with that lock held. The watchdog also
  // lets go of watchMutex_ before calling it.
  void find(const std::string& kind, const std::string& detail) {
    std::lock_guard lock(findingsMutex_);
    report_.findings.push_back({kind, detail});
  }

  // The ledger's view of what the service holds at a path: one list of segment ids for each whole
  // file. A folder gives the lists of the files below it, so that removing or renaming a folder
  // can be judged by its contents. Files that are not whole segments are left out.
  std::vector<std::vector<std::string>> serviceSegments(const std::string& path) const {
    std::vector<std::vector<std::string>> out;
    const std::string at = service_->folder(kChecked + "/" + path);
    std::error_code ec;
    const Tree tree = std::filesystem::is_directory(at, ec) ? readTree(at, true) : Tree{};
    if (const auto bytes = service_->read(kChecked + "/" + path)) {
      if (auto ids = segmentIds(*bytes, book_)) out.push_back(std::move(*ids));
    }
    for (const auto& [file, bytes] : tree.files) {
      if (auto ids = segmentIds(bytes, book_)) out.push_back(std::move(*ids));
    }
    return out;
  }

  // A new segment of step `id` for the file `path`, entered in the book.
  std::string segment(const Step& step, const std::string& id, const std::string& path) {
    std::string text = segmentText(schedule_.seed, id, path, std::max(step.repeats, 1));
    // Entered before the caller writes the bytes: a scan recognises segments through the book, and
    // would report an unknown one as cut or mixed. The entry stays even when the write then fails,
    // since part of it may have got through.
    book_[id] = text;
    return text;
  }

  // ---- the watchdog

  void beginStep(std::string what) {
    // Also restarts the clock when a step is already running, which quiesce uses to time each
    // round by itself.
    std::lock_guard lock(watchMutex_);
    stepWhat_ = std::move(what);
    stepStarted_ = Clock::now();
    stepRunning_ = true;
  }
  void endStep() {
    std::lock_guard lock(watchMutex_);
    stepRunning_ = false;
  }
  void watch() {
    std::unique_lock lock(watchMutex_);
    while (!watchStop_) {
      // No predicate is needed: an early wake just repeats the check, and a notification that
      // comes while the thread is not waiting costs at most 200 ms.
      watchWake_.wait_for(lock, std::chrono::milliseconds(200));
      const bool hung = stepRunning_ && Clock::now() - stepStarted_ > kHungStep;
      if (!hung) continue;
      const std::string what = stepWhat_;
      // Clearing the flag makes one hung step give one finding; otherwise the next turn, 200 ms
      // later, would report it again.
      stepRunning_ = false;
      // Collecting stacks and killing daemons can take a while, and the main thread needs this
      // lock in beginStep and endStep.
      lock.unlock();
      std::string stacks;
      for (std::size_t c = 0; c < computers_.size(); ++c)
        stacks += "computer " + who(static_cast<int>(c)) + "'s daemon:\n" + computers_[c]->stacks();
      // The stacks are taken before the kill, since a dead process has none. The finding is also
      // added before it, so that when the kill frees the main thread, its next hung() already
      // returns true.
      find("hung", "\"" + what + "\" was still running after " + std::to_string(kHungStep.count()) +
                       " s; the daemons were killed to free it. Their threads then:\n" + stacks);
      for (auto& computer : computers_) computer->kill();
      lock.lock();
    }
  }
  void stopWatchdog() {
    {
      std::lock_guard lock(watchMutex_);
      watchStop_ = true;
    }
    watchWake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // ---- steps

  std::string perform(const Step& step) {
    // Remote and daemon steps go ahead even when a computer's daemon is down. The default covers
    // the steps on a mount, which need an existing computer with a running daemon and are
    // otherwise recorded as skipped, not failed.
    switch (step.action) {
      case Action::remoteEdit:
      case Action::remoteDelete:
      case Action::remoteRename:
      case Action::remoteRecreate:
        return remoteStep(step);
      case Action::fault:
      case Action::clearFaults:
      case Action::serviceDown:
      case Action::serviceUp:
      case Action::killDaemon:
      case Action::termDaemon:
      case Action::signal:
        return lifeStep(step);
      default:
        if (step.computer >= schedule_.computers) return "skipped: no such computer";
        if (!computers_[static_cast<std::size_t>(step.computer)]->running()) return "skipped: no daemon";
        return localStep(step);
    }
  }

  // Performs the step with plain system calls on the mount, as an application would. The ledger is
  // told of a version only after the calls have succeeded, so a failed save is not later demanded
  // as an edit that must survive.
  std::string localStep(const Step& step) {
    const int c = step.computer;
    const std::string writer = who(c);
    const std::string file = mountPath(c, step.path);
    auto outcome = [](int error) { return error ? errnoName(error) : std::string("ok"); };
    // Writes of a whole document: what the file holds now, then the new segment.
    auto document = [&](ReadResult* old) {
      *old = readBytes(file);
      // A missing file counts as an empty document, so a save style can also create the file.
      // Other errors are kept, and the caller gives up before writing: otherwise the save would
      // replace content it never read.
      if (old->error == ENOENT) *old = ReadResult{};
      return old->bytes + segment(step, step.id, step.path);
    };
    auto closed = [&](const std::vector<std::string>& segments) {
      ledger_.written(writer, step.path, Version(step.id, segments));
    };
    switch (step.action) {
      case Action::create:
      case Action::overwrite:
      case Action::append: {
        const int flags = step.action == Action::create      ? O_CREAT | O_EXCL
                          : step.action == Action::overwrite ? O_CREAT | O_TRUNC
                                                             : O_CREAT | O_APPEND;
        const int error = writeFile(file, flags, segment(step, step.id, step.path));
        // The old segments were dropped on purpose, so the ledger hears of the cut before the new
        // version. An append or a create loses nothing and skips this.
        if (!error && step.action == Action::overwrite) ledger_.cut(writer, step.path);
        if (!error) closed({step.id});
        return outcome(error);
      }
      case Action::truncateToFirst: {
        const ReadResult old = readBytes(file);
        if (old.error) return outcome(old.error);
        const auto ids = segmentIds(old.bytes, book_);
        // With one segment there is nothing to cut off, and without whole segments there is no
        // known boundary to cut at.
        if (!ids || ids->size() < 2) return "skipped: fewer than two segments";
        // The new length is the book's size for the first segment, so the cut falls exactly on a
        // boundary: if #3 has 120 bytes and #7 has 80, a file of 200 bytes becomes 120 and is
        // still whole.
        if (::truncate(file.c_str(), static_cast<off_t>(book_[ids->front()].size())) != 0) return outcome(errno);
        ledger_.cut(writer, step.path);
        closed({ids->front()});
        return "ok";
      }
      case Action::rename:
        if (::rename(file.c_str(), mountPath(c, step.path2).c_str()) != 0) return outcome(errno);
        ledger_.renamed(writer, step.path, step.path2);
        return "ok";
      case Action::remove:
        if (::unlink(file.c_str()) != 0) return outcome(errno);
        ledger_.removed(writer, step.path);
        return "ok";
      case Action::makeFolder:
        return outcome(::mkdir(file.c_str(), 0755) == 0 ? 0 : errno);
      case Action::removeFolder:
        return outcome(::rmdir(file.c_str()) == 0 ? 0 : errno);
      case Action::saveTempRename:
      case Action::saveSedStyle:
      // All three write a new file beside the old one and rename it over. They differ in the
      // temporary's name and in gio's fsync.
      case Action::saveGioStyle: {
        ReadResult old;
        const std::string bytes = document(&old);
        if (old.error) return "reading: " + outcome(old.error);
        // For "docs/a.txt" at step 12 the names are ".a.txt.tmp", "sed12Xq" and
        // ".goutputstream-12QZ". The stray check in checkFinalTrees looks for these same patterns,
        // so the two must change together.
        const std::string temporaryName = step.action == Action::saveTempRename ? "." + nameOf(step.path) + ".tmp"
                                          : step.action == Action::saveSedStyle ? "sed" + step.id + "Xq"
                                                                                : ".goutputstream-" + step.id + "QZ";
        const std::string temporary = mountPath(c, besideIt(step.path, temporaryName));
        const bool gio = step.action == Action::saveGioStyle;
        int error = writeFile(temporary, O_CREAT | O_EXCL, bytes, gio);
        if (!error && ::chmod(temporary.c_str(), 0644) != 0) error = errno;
        if (!error && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
        if (error) {
          ::unlink(temporary.c_str());
          // The unlink may fail as well, or the temporary may have been uploaded already, so
          // checkFinalTrees does not call this path a stray.
          leftovers_.insert(besideIt(step.path, temporaryName));
          return outcome(error);
        }
        // The rename is told first and the version second, so the ledger sees the temporary take
        // the file's place before it records what was closed there.
        ledger_.renamed(writer, besideIt(step.path, temporaryName), step.path);
        closed({step.id});
        return "ok";
      }
      // The sequence of an editor that keeps a swap file, probes the folder with a throwaway file,
      // moves the original to a backup, writes the file anew under its own name and then deletes
      // the backup. For a moment the name does not exist, which the daemon must not turn into a
      // lost file.
      case Action::saveVimStyle: {
        ReadResult old;
        const std::string bytes = document(&old);
        if (old.error) return "reading: " + outcome(old.error);
        const std::string swap = mountPath(c, besideIt(step.path, "." + nameOf(step.path) + ".swp"));
        const std::string probe = mountPath(c, besideIt(step.path, "4913"));
        const std::string backup = file + "~";
        int error = writeFile(swap, O_CREAT | O_TRUNC, "b0VIM 9.0");
        if (!error) error = writeFile(probe, O_CREAT | O_EXCL, "");
        if (!error && ::unlink(probe.c_str()) != 0) error = errno;
        // A new file has no original to move away, so both backup steps depend on this.
        const bool existed = ::access(file.c_str(), F_OK) == 0;
        if (!error && existed && ::rename(file.c_str(), backup.c_str()) != 0) error = errno;
        if (!error) error = writeFile(file, O_CREAT | O_EXCL, bytes, true);
        if (!error && existed && ::unlink(backup.c_str()) != 0) error = errno;
        ::unlink(swap.c_str());
        if (error) {
          leftovers_.insert(step.path + "~");
          // The failure may have come after the original was moved to its backup name, so the
          // ledger is told that the path was removed and does not count on its content staying
          // there.
          ledger_.removed(writer, step.path);
          return outcome(error);
        }
        closed({step.id});
        return "ok";
      }
      // Writes the first segment and keeps the descriptor open over later steps, so that renames,
      // remote edits or a daemon's death can happen in between. closeHeld writes the second
      // segment and closes.
      case Action::openHeld: {
        if (held_.contains(step.slot)) return "skipped: slot in use";
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (step.truncate ? O_TRUNC : 0), 0644);
        if (fd < 0) return outcome(errno);
        const std::string id = step.id;
        const int error = writeAll(fd, segment(step, id, step.path));
        if (error) {
          ::close(fd);
          return outcome(error);
        }
        // The slot is taken only after the write succeeded; a failed open leaves it free, and
        // closeHeld then finds nothing held.
        held_[step.slot] = fd;
        if (step.truncate) ledger_.cut(writer, step.path);
        ledger_.heldOpen(step.slot, writer, step.path, id);
        return "ok";
      }
      case Action::closeHeld: {
        const auto it = held_.find(step.slot);
        if (it == held_.end()) return "skipped: nothing held";
        const int fd = it->second;
        // Removed from the map before the descriptor is used, so neither a failure here nor
        // quiesce or stopAll can close the same number twice.
        held_.erase(it);
        // The file may have been renamed since it was opened, so the ledger's current path is
        // preferred to the one in the step.
        const std::string path = ledger_.heldPath(step.slot).value_or(step.path);
        int error = writeAll(fd, segment(step, step.id, path));
        if (::close(fd) != 0 && !error) error = errno;
        if (error) {
          // The held file did not close properly, so the ledger gives up tracking it and the
          // second segment is not expected to survive.
          ledger_.heldDropped(step.slot);
          return outcome(error);
        }
        ledger_.heldClosed(step.slot, step.id, step.id);
        return "ok";
      }
      default:
        return "?";
    }
  }

  // Changes made straight on the service, as by another client; the ledger knows that writer as
  // "other". Also used for setup, before a computer exists, so nothing here may touch computers_.
  std::string remoteStep(const Step& step) {
    const std::string at = kChecked + "/" + step.path;
    switch (step.action) {
      case Action::remoteEdit: {
        const auto old = service_->read(at);
        // Adds to what the service holds now, so earlier segments survive the edit. With
        // `truncate`, or when there is no file, the new segment is the whole content.
        const std::string bytes = (step.truncate || !old ? std::string() : *old) + segment(step, step.id, step.path);
        if (!service_->write(at, bytes)) return "failed";
        ledger_.written("other", step.path, Version(step.id, {step.id}));
        return old ? "ok" : "ok (created)";
      }
      // The ledger hears of a change just before it is made: it looks at
      // what the service held then.
      case Action::remoteDelete:
        if (!service_->exists(at)) return "nothing there";
        ledger_.removed("other", step.path);
        return service_->remove(at) ? "ok" : "failed";
      case Action::remoteRename: {
        if (!service_->read(at)) return "nothing there";
        ledger_.renamed("other", step.path, step.path2);
        return service_->rename(at, kChecked + "/" + step.path2) ? "ok" : "failed";
      }
      case Action::remoteRecreate: {
        if (!service_->read(at)) return "nothing there";
        ledger_.removed("other", step.path);
        if (!service_->remove(at)) return "failed";
        // Long enough for a poll to see the file gone, now and then.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(step.repeats * 20, 1500)));
        if (!service_->write(at, segment(step, step.id, step.path))) return "failed";
        ledger_.written("other", step.path, Version(step.id, {step.id}));
        return "ok";
      }
      default:
        return "?";
    }
  }

  std::string lifeStep(const Step& step) {
    switch (step.action) {
      case Action::fault: {
        // Faults are set through the running service's control interface, so with the service down
        // the step is skipped.
        if (!service_->up()) return "skipped: service down";
        devservice_control::Fault fault;
        fault.path = step.fault.path;
        fault.count = step.fault.count;
        if (step.fault.kind == "delay") fault.delayMs = step.fault.delayMs;
        if (step.fault.kind == "drop") fault.drop = true;
        if (step.fault.kind == "status") {
          fault.status = step.fault.status;
          fault.body = "unavailable";
        }
        if (step.fault.kind == "slow") {
          // An answer dripped far past the request timeout, and no valid one at its end.
          fault.status = 200;
          fault.body = std::string(80, 'x');
          fault.dripMs = 250;
        }
        return service_->control().setFault(fault) == 200 ? "ok" : "refused";
      }
      case Action::clearFaults:
        if (!service_->up()) return "skipped: service down";
        return service_->control().reset() == 200 ? "ok" : "refused";
      case Action::serviceDown:
        service_->stop();
        return "ok";
      case Action::serviceUp:
        return service_->start() ? "ok" : "did not start";
      case Action::killDaemon:
      case Action::termDaemon: {
        if (step.computer >= schedule_.computers) return "skipped: no such computer";
        Computer& computer = *computers_[static_cast<std::size_t>(step.computer)];
        if (!computer.running()) return "skipped: no daemon";
        if (step.action == Action::killDaemon) {
          computer.kill();
        } else {
          const auto status = computer.terminate();
          // `status` is an optional, and an empty one is unequal to 0, so this covers both a bad
          // exit code and a daemon that had to be killed. Only an exit with 0 passes.
          if (status != 0) {
            find("unclean stop", "computer " + who(step.computer) + "'s daemon, at step #" + step.id + ", " +
                                     (status ? "exited with " + std::to_string(*status) : "needed SIGKILL"));
          }
          computer.unmount();
        }
        // Both ways of stopping lead to a restart in the same step, so later steps find a daemon
        // that has to recover from the state left on disk.
        if (!computer.restart()) {
          find("no mount", "computer " + who(step.computer) + "'s daemon did not mount again after step #" + step.id);
          return "no mount";
        }
        return "ok";
      }
      case Action::signal:
        if (step.computer >= schedule_.computers) return "skipped: no such computer";
        return computers_[static_cast<std::size_t>(step.computer)]
                           ->hostTool({"signal", Computer::kDomain, Computer::kDisplayName, kChecked})
                           .status == 0
                   ? "ok"
                   : "failed";
      default:
        return "?";
    }
  }

  // ---- watching along the way

  void noticeCrashes() {
    for (int c = 0; c < schedule_.computers; ++c) {
      // Tells a daemon that died by itself from one stopped by a step. It is unmounted before the
      // restart, since the dead daemon's mount would be in the way, and the run goes on.
      if (auto ended = computers_[static_cast<std::size_t>(c)]->endedByItself()) {
        find("crash", "computer " + who(c) + "'s daemon " + *ended);
        computers_[static_cast<std::size_t>(c)]->unmount();
        (void)computers_[static_cast<std::size_t>(c)]->restart();
      }
    }
  }

  // The service never holds a version cut or mixed, even for a moment.
  void scanService() {
    const Tree tree = readTree(service_->folder(kChecked), true);
    std::vector<std::vector<std::string>> versions;
    for (const auto& [path, bytes] : tree.files) {
      if (auto ids = segmentIds(bytes, book_)) versions.push_back(std::move(*ids));
    }
    // The ledger gets the whole versions before the bad ones are reported. This way it also learns
    // of versions that are replaced before the end of the run.
    ledger_.seenOnService(versions);
    for (const auto& [path, bytes] : tree.files) {
      // An unreadable file says nothing about its content during a run, so it is passed over here.
      if (segmentIds(bytes, book_) || bytes.rfind("<unreadable", 0) == 0) continue;
      const std::string key = path + "@" + std::to_string(bytes.size());
      // The key is path and size, such as "a.txt@120": the same cut version, seen again in scan
      // after scan, gives one finding, while one of another size gives a new one.
      if (!cutSeen_.insert(key).second) continue;
      find("cut or mixed",
           "after step #" + lastStep_ + " the service's " + path + " held " + segmentsText(bytes, book_));
    }
  }

  // ---- quiescence

  bool converged(std::string* why) {
    const Tree service = readTree(service_->folder(kChecked), true);
    for (int c = 0; c < schedule_.computers; ++c) {
      // Only the mount's side is filtered, so a local-only name that reached the service shows up
      // as a difference.
      const Tree mount = withoutLocalOnly(readTree(mountPath(c, ""), false));
      if (mount.files == service.files && mount.folders == service.folders) continue;
      if (why) {
        *why = "computer " + who(c) + "'s mount and the service differ:\n";
        for (const auto& [path, bytes] : mount.files) {
          const auto there = service.files.find(path);
          if (there == service.files.end()) {
            *why += "  only in the mount: " + path + " " + segmentsText(bytes, book_) + "\n";
          } else if (there->second != bytes) {
            *why += "  " + path + ": mount " + segmentsText(bytes, book_) + ", service " +
                    segmentsText(there->second, book_) + "\n";
          }
        }
        for (const auto& [path, bytes] : service.files)
          if (!mount.files.contains(path))
            *why += "  only on the service: " + path + " " + segmentsText(bytes, book_) + "\n";
        for (const auto& folder : mount.folders)
          if (!service.folders.contains(folder)) *why += "  folder only in the mount: " + folder + "\n";
        for (const auto& folder : service.folders)
          if (!mount.folders.contains(folder)) *why += "  folder only on the service: " + folder + "\n";
      }
      return false;
    }
    return true;
  }

  bool hung() {
    std::lock_guard lock(findingsMutex_);
    return std::any_of(report_.findings.begin(), report_.findings.end(),
                       [](const Finding& finding) { return finding.kind == "hung"; });
  }

  // One daemon with work pending is enough to make this false. Matching trees alone don't prove
  // that the run has settled, as a daemon may still have something to send.
  bool idle() {
    for (auto& computer : computers_) {
      if (computer->pendingCount() != 0) return false;
    }
    return true;
  }

  // Removes what could hold the daemons back, waits until they are idle and agree with the
  // service, and then judges the result. A descriptor still held is closed without its second
  // segment, and the ledger drops it.
  void quiesce() {
    for (auto& [slot, fd] : held_) {
      ::close(fd);
      ledger_.heldDropped(slot);
    }
    held_.clear();
    if (!service_->up() && !service_->start()) {
      find("no mount", "the service would not start again");
      return;
    }
    (void)service_->control().reset();
    for (int c = 0; c < schedule_.computers; ++c) {
      Computer& computer = *computers_[static_cast<std::size_t>(c)];
      if (!computer.running() && !computer.restart())
        find("no mount", "computer " + who(c) + "'s daemon did not mount");
    }
    const auto deadline = Clock::now() + kQuiescenceLimit;
    // Set 10 s back so that the first round sends the signals at once; after that they go out
    // about every 3 s.
    auto lastSignal = Clock::now() - std::chrono::seconds(10);
    bool settled = false;
    while (Clock::now() < deadline && !hung()) {
      if (Clock::now() - lastSignal > std::chrono::seconds(3)) {
        for (auto& computer : computers_)
          (void)computer->hostTool({"signal", Computer::kDomain, Computer::kDisplayName, kChecked});
        lastSignal = Clock::now();
      }
      // Each round restarts the watchdog's clock. Under a single step, a quiescence that may last
      // 60 s would be reported as hung after 45.
      beginStep("quiescence: the daemons' status, the mounts' trees");
      scanService();
      if (idle() && converged(nullptr)) {
        // Once more after a poll: a change seen late would still move things.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        beginStep("quiescence: the daemons' status, the mounts' trees");
        scanService();
        if (idle() && converged(nullptr)) {
          settled = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    noticeCrashes();
    // A run that did not settle is reported as not idle only if a daemon has pending work. If they
    // are all idle and the trees still differ, the divergence check below says so.
    if (!settled && !hung()) {
      std::string status;
      for (int c = 0; c < schedule_.computers; ++c) {
        const auto pending = computers_[static_cast<std::size_t>(c)]->pendingCount();
        if (pending != 0) status += " computer " + who(c) + ": pendingCount " + std::to_string(pending) + ";";
      }
      if (!status.empty())
        find("not idle",
             "not idle " + std::to_string(kQuiescenceLimit.count()) + " s after the faults stopped:" + status);
    }
    if (hung()) return;  // the daemons were killed: what they left says nothing more
    beginStep("quiescence: the final trees");
    std::string why;
    if (!converged(&why)) find("divergence", why);
    checkFinalTrees();
  }

  void checkFinalTrees() {
    const Tree service = readTree(service_->folder(kChecked), true);
    // The order counts for the lost edit search, which keeps the first place that matches: a
    // version on the service and also in a recovery folder counts as being on the service.
    std::vector<std::pair<std::string, Tree>> places{{"the service", service}};
    for (int c = 0; c < schedule_.computers; ++c) {
      places.emplace_back("computer " + who(c) + "'s mount", withoutLocalOnly(readTree(mountPath(c, ""), false)));
      places.emplace_back("computer " + who(c) + "'s recovery folder",
                          readTree(computers_[static_cast<std::size_t>(c)]->recoveryFolder(), false));
    }
    // Nothing cut or mixed anywhere.
    for (const auto& [place, tree] : places) {
      for (const auto& [path, bytes] : tree.files) {
        // Unlike scanService, this does not pass over unreadable files: once the faults are over,
        // a file that can't be read is a finding as well.
        if (segmentIds(bytes, book_)) continue;
        const std::string key = path + "@" + std::to_string(bytes.size());
        // scanService has already reported this version of the file, so it is not reported twice.
        if (place == "the service" && cutSeen_.contains(key)) continue;
        find("cut or mixed", place + ": " + path + " " + segmentsText(bytes, book_));
      }
    }
    // No strays on the service.
    for (const auto& [path, bytes] : service.files) {
      const std::string name = nameOf(path);
      // Matches the temporary names of the save styles in localStep, and anything local-only. With
      // step 12, "sed12Xq" begins with "sed" and ends with "Xq".
      const bool temporary = hasLocalOnlyPart(path) || name.rfind(".goutputstream-", 0) == 0 ||
                             (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") ||
                             (name.rfind("sed", 0) == 0 && name.size() > 5 && name.substr(name.size() - 2) == "Xq") ||
                             name.back() == '~' || name == "4913";
      if (temporary && !leftovers_.contains(path)) find("stray", "the service holds " + path);
    }
    std::map<std::string, std::string> byBytes;
    for (const auto& [path, bytes] : service.files) {
      // Empty files are equal without being copies of each other, so they are left out. Other
      // content carries the step and path it was made for, so equal bytes under two names mean
      // that one file was stored twice.
      if (bytes.empty()) continue;
      const auto [it, fresh] = byBytes.emplace(bytes, path);
      if (!fresh)
        find("duplicate", "the service's " + it->second + " and " + path + " hold the same bytes (" +
                              segmentsText(bytes, book_) + ")");
    }
    // No lost edit.
    for (const Version& version : ledger_.owed()) {
      std::string foundIn;
      for (const auto& [place, tree] : places) {
        for (const auto& [path, bytes] : tree.files) {
          const auto ids = segmentIds(bytes, book_);
          if (!ids) continue;
          const bool all = std::all_of(version.segments.begin(), version.segments.end(), [&](const std::string& id) {
            return std::find(ids->begin(), ids->end(), id) != ids->end();
          });
          if (all && foundIn.empty()) foundIn = place;
        }
      }
      std::string segments;
      for (const auto& id : version.segments) segments += (segments.empty() ? "#" : "+#") + id;
      const std::string what =
          "the version of " + version.path + " that " +
          (version.writer == "other" ? std::string("the other client") : "computer " + version.writer) +
          " closed at step #" + version.stepId + " (segments " + segments + ")";
      if (foundIn.empty()) {
        find("lost edit", what + " is nowhere: not in the file, a conflict copy or the recovery folder");
      } else if (foundIn.find("recovery") != std::string::npos) {
        bool notified = false;
        for (auto& computer : computers_)
          notified = notified || computer->log().find("notification: ") != std::string::npos;
        if (!notified) find("lost edit", what + " is only in " + foundIn + ", and no notification said so");
      }
    }
    // Trees, statuses and logs are collected only for a failed run, while the daemons are still
    // there to answer.
    if (!report_.findings.empty()) {
      std::string evidence;
      for (const auto& [place, tree] : places) evidence += "  " + place + ":\n" + describeTree(tree, book_);
      for (int c = 0; c < schedule_.computers; ++c) {
        const Computer& computer = *computers_[static_cast<std::size_t>(c)];
        evidence += "  computer " + who(c) + "'s status: " + computer.ctl({"status"}).out + "\n";
        evidence += "  computer " + who(c) + "'s daemon log (end):\n" + lastLines(computer.log(), 150);
      }
      report_.evidence = evidence;
    }
  }

  void stopAll() {
    // Descriptors on the mounts are closed before the daemons are asked to end, since an open file
    // keeps a mount busy. After a normal quiesce the map is already empty.
    for (auto& [slot, fd] : held_) ::close(fd);
    held_.clear();
    for (int c = 0; c < static_cast<int>(computers_.size()); ++c) {
      Computer& computer = *computers_[static_cast<std::size_t>(c)];
      if (!computer.running()) continue;
      const auto status = computer.terminate();
      if (status != 0)
        find("unclean stop", "computer " + who(c) + "'s daemon, at the end, " +
                                 (status ? "exited with " + std::to_string(*status) : "needed SIGKILL"));
    }
    // The computers go before the service they talk to.
    computers_.clear();
    service_.reset();
  }

  const Schedule& schedule_;
  // Declared before the service and the computers, so it is destroyed after them: their folders
  // lie inside it.
  TempHome home_;
  std::optional<ServiceSide> service_;
  std::vector<std::unique_ptr<Computer>> computers_;
  // Written by segment() and read wherever bytes are turned back into ids. The ledger's callback
  // reads it too, together with service_, so both must exist whenever the ledger is told of a
  // change.
  SegmentBook book_;
  Ledger ledger_;
  std::map<int, int> held_;          // slot -> descriptor open on a mount
  std::set<std::string> leftovers_;  // temporaries a failed save may have left
  std::set<std::string> cutSeen_;    // cut versions already reported
  RunReport report_;
  std::string lastStep_;  // the id of the last step run

  std::mutex findingsMutex_;  // guards report_.findings: the watchdog adds to it too
  // Guards the step the watchdog watches and its stop flag.
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  std::string stepWhat_;
  Clock::time_point stepStarted_;
  bool stepRunning_ = false;
  bool watchStop_ = false;
  // Destroying a std::thread that is still joinable ends the program, so run() has to get to
  // stopWatchdog before the object is destroyed.
  std::thread watchdog_;
};

}  // namespace

// Each call gets a new Run, with its own temporary home, service and book, so nothing carries over
// from one schedule to the next. Run keeps only a reference to the schedule, which outlives it
// here.
RunReport runSchedule(const Schedule& schedule) { return Run(schedule).run(); }

}  // namespace sync_checker
