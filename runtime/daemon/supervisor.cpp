#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "daemon_log.h"
#include "domain_registry.h"
#include "platform/encoding.h"
#include "platform/json_writer.h"

namespace fpd {

namespace {

constexpr int kRetryMilliseconds = 3000;

std::string parentFolder(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

}  // namespace

Supervisor::Supervisor(Settings settings, DomainMount::Notify notify)
    : settings_(std::move(settings)), notify_(std::move(notify)) {}

Supervisor::~Supervisor() { stop(); }

platform::Status Supervisor::start() {
  registryPath_ = KESTRO_TRY(platform::FileProviderManager::registryPath());
  std::error_code ec;
  std::filesystem::create_directories(parentFolder(registryPath_), ec);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return platform::fail(platform::Error(platform::kPOSIXErrorDomain, errno));
  reconcile();
  watcher_ = std::thread([this] { watch(); });
  return platform::ok();
}

void Supervisor::stop() {
  if (watcher_.joinable()) {
    (void)!::write(stopPipe_[1], "x", 1);
    watcher_.join();
  }
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::map<std::string, std::unique_ptr<DomainMount>> mounts;
  {
    std::lock_guard lock(mutex_);
    mounts.swap(mounts_);
  }
  // Every mount's transfers end first, so no mount waits on the network
  // while another is unmounted.
  for (auto& [id, mount] : mounts) mount->stopTransfers();
  mounts.clear();
}

void Supervisor::watch() {
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const std::string folder = parentFolder(registryPath_);
  const std::string fileName = std::filesystem::path(registryPath_).filename().string();
  if (inotify < 0 || ::inotify_add_watch(inotify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0)
    logLine("cannot watch " + folder + "; the registry is read every few seconds instead");
  while (true) {
    pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {inotify, POLLIN, 0}};
    bool retry;
    {
      std::lock_guard lock(mutex_);
      retry = !failed_.empty() || inotify < 0;
    }
    const int ready = ::poll(fds, inotify >= 0 ? 2 : 1, retry ? kRetryMilliseconds : -1);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    bool relevant = ready == 0;
    if (inotify >= 0 && (fds[1].revents & POLLIN)) {
      alignas(inotify_event) char buffer[16384];
      ssize_t n;
      while ((n = ::read(inotify, buffer, sizeof buffer)) > 0) {
        for (char* p = buffer; p < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          if (event->len && fileName == event->name) relevant = true;
          p += sizeof(inotify_event) + event->len;
        }
      }
    }
    if (relevant) reconcile();
  }
  if (inotify >= 0) ::close(inotify);
}

void Supervisor::reconcile() {
  // What a library throws while the registry is followed (a domain's removal
  // and the files it puts away) is logged; the daemon and the other domains
  // go on, and the next change of the registry is followed again.
  try {
    reconcileRegistry();
  } catch (const std::exception& e) {
    logLine(std::string("cannot follow the registry: ") + e.what());
  }
}

void Supervisor::reconcileRegistry() {
  auto contents = platform::linux_impl::DomainRegistry::contents();
  if (!contents) {
    logLine("cannot read the registry: " + contents.error().description());
    return;
  }
  const std::string provider = platform::FileProviderManager::currentProvider();
  std::set<std::string> present;
  for (const auto& record : contents->domains) {
    if (record.provider != provider) continue;
    const std::string& id = record.domain.identifier.rawValue;
    present.insert(id);
    DomainConfig config{record.domain, record.userVisibleRoot,
                        record.connected ? std::nullopt : std::optional(record.disconnectReason.value_or(""))};
    std::unique_lock lock(mutex_);
    auto it = mounts_.find(id);
    if (it != mounts_.end() && it->second->config().mountPoint != config.mountPoint) {
      // Moved: unmount here, mount there.
      auto old = std::move(it->second);
      mounts_.erase(it);
      lock.unlock();
      old.reset();
      lock.lock();
      it = mounts_.end();
    }
    if (it == mounts_.end()) {
      std::error_code ec;
      const bool hasStore = std::filesystem::exists(DomainMount::storeFolder(settings_, id), ec);
      if (!record.connected && !hasStore) continue;
      // Mounting takes a while (the store, the plug-in, the kernel): status
      // and pin requests are answered meanwhile. Only this thread (or start,
      // before it runs) adds mounts, so none appears for `id` meanwhile.
      lock.unlock();
      auto mount = startMount(config);
      lock.lock();
      if (!mount) {
        const std::string reason = mount.error().description();
        if (auto [at, added] = failed_.try_emplace(id, reason); added || at->second != reason) {
          at->second = reason;
          logLine(id + ": cannot mount: " + reason);
        }
        continue;
      }
      failed_.erase(id);
      if (config.disconnectReason) (*mount)->setDisconnected(config.disconnectReason);
      seenSignals_[id] = record.signalCount;
      mounts_.emplace(id, std::move(*mount));
      continue;
    }
    DomainMount& mount = *it->second;
    mount.setDisconnected(config.disconnectReason);
    // The registry keeps the newest signals; those past what was seen are new.
    const std::int64_t seen = seenSignals_[id];
    const std::int64_t fresh = std::min<std::int64_t>(record.signalCount - seen, record.signals.size());
    for (std::size_t i = record.signals.size() - static_cast<std::size_t>(std::max<std::int64_t>(fresh, 0));
         i < record.signals.size(); ++i)
      mount.signal(record.signals[i].rawValue);
    seenSignals_[id] = record.signalCount;
  }
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, mount] : mounts_)
      if (!present.contains(id)) gone.push_back(id);
    std::erase_if(failed_, [&](const auto& failed) { return !present.contains(failed.first); });
  }
  for (const auto& id : gone) removeDomain(id);
}

platform::Result<std::unique_ptr<DomainMount>> Supervisor::startMount(const DomainConfig& config) {
  // The libraries below may throw (std::filesystem, allocation): whatever
  // escapes fails this domain only.
  try {
    return DomainMount::start(config, settings_, notify_);
  } catch (const std::exception& e) {
    return platform::fail(platform::Error(platform::kPOSIXErrorDomain, EIO, std::string("cannot start: ") + e.what()));
  }
}

void Supervisor::removeDomain(const std::string& identifier) {
  std::unique_ptr<DomainMount> mount;
  {
    std::lock_guard lock(mutex_);
    auto it = mounts_.find(identifier);
    if (it == mounts_.end()) return;
    mount = std::move(it->second);
    mounts_.erase(it);
    seenSignals_.erase(identifier);
  }
  // Edits the service never confirmed are put away before the store goes.
  mount->beginRemoval();
  const auto edits = mount->takeUnsentEdits();
  const std::string label = mount->recoveryLabel();
  mount.reset();
  bool keepStore = false;
  if (!edits.empty()) {
    auto report = putAwayUnsentEdits(identifier, label, edits);
    if (!report) {
      keepStore = true;
      logLine(identifier + ": cannot put unsent edits away (" + report.error().description() + "); the store stays");
    } else {
      for (const auto& left : report->left)
        logLine(identifier + ": unsent edit " + left.drivePath + " stays in " + left.stagedFile + ": " +
                left.error.description());
      keepStore = !report->left.empty();
      if (notify_ && !report->moved.empty())
        notify_(label, std::to_string(report->moved.size()) + " edit(s) not yet on the service were moved to " +
                           report->folder + ".");
    }
  }
  std::error_code ec;
  if (!keepStore) std::filesystem::remove_all(DomainMount::storeFolder(settings_, identifier), ec);
  std::filesystem::remove_all(DomainMount::cacheFolder(settings_, identifier), ec);
  logLine(identifier + (keepStore ? ": removed; its cache is deleted, its store kept for the edits left in it"
                                  : ": removed; its store and cache are deleted"));
}

std::string Supervisor::statusJson() {
  std::string out;
  platform::JsonWriter json(out);
  json.beginObject().key("domains").beginArray();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, mount] : mounts_) mount->writeStatus(json);
    for (const auto& [id, reason] : failed_) {
      json.beginObject();
      json.key("identifier").string(platform::replacingInvalidUtf8(id));
      json.key("state").string("failed");
      json.key("reason").string(platform::replacingInvalidUtf8(reason));
      json.endObject();
    }
  }
  json.endArray().endObject();
  return out;
}

platform::Status Supervisor::pinPath(const std::string& path, bool pinned) {
  const std::filesystem::path wanted = std::filesystem::path(path).lexically_normal();
  std::lock_guard lock(mutex_);
  for (const auto& [id, mount] : mounts_) {
    const auto relative =
        wanted.lexically_relative(std::filesystem::path(mount->config().mountPoint).lexically_normal());
    if (!relative.empty() && *relative.begin() != "..") return mount->pin(wanted.string(), pinned);
  }
  return platform::fail(platform::Error(platform::kPOSIXErrorDomain, ENOENT, path + " is in no mounted domain"));
}

platform::Status Supervisor::pin(const std::string& path) { return pinPath(path, true); }
platform::Status Supervisor::unpin(const std::string& path) { return pinPath(path, false); }

}  // namespace fpd
