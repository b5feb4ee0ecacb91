/*
 * Maps drive paths onto a directory tree and lists, reads, creates, removes, moves and uploads
 * there. Paths from callers pass through locate(), which refuses malformed ones and those leading
 * outside the root. Changes to the tree are checked and made under one mutex, so no other change
 * through this object slips in between. An upload has two phases: beginUpload() opens a temporary
 * file beside the target and append() fills it without the lock, then commit() renames it into
 * place under the lock. File and version identifiers come from the index, which is given stat data
 * and told of removals and uploads.
 */
#include "drive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "folder_policy.h"
#include "media_types.h"
#include "platform/encoding.h"
#include "platform/file_system.h"
#include "service_error.h"

namespace devservice {
namespace {

constexpr std::string_view kServiceFolder = ".devservice";
// Marks unfinished uploads. list() hides names that start with it and locate() refuses them, so
// callers can neither see nor touch a partial file.
constexpr std::string_view kUploadPrefix = ".kestro-upload-";
constexpr std::size_t kUploadBufferSize = 1 << 20;

constexpr unsigned kStatxMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

// Without follow, a symbolic link is described itself instead of what it points to. Callers depend
// on the difference to tell a link from a file.
bool statxAt(int dirFd, const char* path, bool follow, struct statx& out) {
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  return ::statx(dirFd, path, flags, kStatxMask, &out) == 0;
}

bool statxPath(const std::string& path, bool follow, struct statx& out) {
  return statxAt(AT_FDCWD, path.c_str(), follow, out);
}

// Joins both parts into one count: 5 s and 20 ns give 5000000020.
std::int64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

FileStat fileStatOf(const struct statx& st) {
  FileStat stat;
  stat.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  stat.inode = st.stx_ino;
  // Not every file system records a creation time. The returned mask tells whether the field was
  // filled in; 0 stands for unknown.
  stat.birthNs = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : 0;
  stat.modifiedNs = nanoseconds(st.stx_mtime);
  stat.size = static_cast<std::int64_t>(st.stx_size);
  return stat;
}

std::string isoTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "Kestro/a.txt" gives "Kestro", while "Kestro" gives an empty string, which callers take to mean
// the drive's root.
std::string parentOf(std::string_view drivePath) {
  auto slash = drivePath.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(drivePath.substr(0, slash));
}

platform::Error refused(std::string message) { return serviceError(service_error::kRefused, std::move(message)); }

// Sends the system's reason and the real path to stderr only; the returned error carries a general
// message without them.
platform::Error storageError(int err, std::string_view what, const std::string& path) {
  std::fprintf(stderr, "kestro-devservice: %.*s %s: %s\n", static_cast<int>(what.size()), what.data(), path.c_str(),
               std::strerror(err));
  return serviceError(service_error::kStorage, "No se pudo completar la operación en el almacenamiento.");
}

platform::Error conflict() {
  return serviceError(service_error::kConflict, "El archivo cambió en Kestro desde la última sincronización.");
}

// Every regular file below a folder, links not followed, so that their
// identifiers can be dropped once the folder is gone.
std::vector<FileStat> filesBelow(const std::string& folder) {
  std::vector<FileStat> files;
  std::error_code ec;
  // The error_code forms keep the walk from throwing; an error ends it with the files found so
  // far.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct statx st;
    if (statxPath(it->path().string(), false, st) && S_ISREG(st.stx_mode)) files.push_back(fileStatOf(st));
  }
  return files;
}

}  // namespace

// ---------------------------------------------------------------------------

DriveFolder::DriveFolder(std::string root, std::unique_ptr<FileIndex> index)
    : root_(std::move(root)), index_(std::move(index)) {}

platform::Result<std::unique_ptr<DriveFolder>> DriveFolder::open(const std::string& root,
                                                                 const std::string& topFolder) {
  platform::FileSystem& fs = platform::FileSystem::standard();
  KESTRO_CHECK(fs.createDirectories(root));
  // staysInside() compares resolved paths with root_ as text, so root_ itself has to be absolute
  // and free of links.
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return platform::fail(storageError(errno, "cannot resolve", root));
  std::string canonical(resolved);
  std::free(resolved);
  for (const char* fixed : {"Mis archivos", "Biblioteca", "Proyectos", "Clientes"}) {
    KESTRO_CHECK(fs.createDirectories(canonical + "/" + topFolder + "/" + fixed));
  }
  const std::string serviceFolder = canonical + "/" + std::string(kServiceFolder);
  // Only the owner may enter the folder that holds the index.
  KESTRO_CHECK(fs.createDirectories(serviceFolder, 0700));
  auto index = KESTRO_TRY(FileIndex::open(serviceFolder + "/index.json"));
  return std::unique_ptr<DriveFolder>(new DriveFolder(std::move(canonical), std::move(index)));
}

platform::Status DriveFolder::close() { return index_->close(); }

// Resolves links in the part of the path that exists and normalises the rest as text, so it also
// works for an item about to be created.
bool DriveFolder::staysInside(const std::string& fsPath) const {
  std::error_code ec;
  std::string resolved = std::filesystem::weakly_canonical(fsPath, ec).string();
  if (ec) return false;
  if (resolved == root_) return true;
  // The character after the prefix must be a slash. With root "/srv/drive", the path
  // "/srv/drive-old/x" begins with the same text but has '-' there and is refused.
  return resolved.size() > root_.size() && resolved.compare(0, root_.size(), root_) == 0 &&
         resolved[root_.size()] == '/';
}

// Turns a drive path into a file system path without requiring that it exists. An empty path means
// the root, so methods that must not act on the root test for emptiness before they call this.
platform::Result<std::string> DriveFolder::locate(std::string_view drivePath) const {
  if (drivePath.empty()) return root_;
  // C calls stop at a NUL, so with one inside, the path checked here and the path opened would
  // differ.
  if (drivePath.find('\0') != std::string_view::npos || !platform::isValidUtf8(drivePath)) {
    return platform::fail(invalidPath());
  }
  bool first = true;
  // The bound includes size() so that a trailing slash is noticed: for "a/" the second pass starts
  // at 2 and finds an empty component. For "a" the next start is 2, past the size of 1, and the
  // loop ends.
  for (std::size_t start = 0; start <= drivePath.size();) {
    std::size_t slash = drivePath.find('/', start);
    if (slash == std::string_view::npos) slash = drivePath.size();
    // The service folder's name is reserved only as the first component; deeper down it is an
    // ordinary name.
    std::string_view component = drivePath.substr(start, slash - start);
    // An empty component is a leading "/" (an absolute path), a trailing one,
    // or a doubled one: none names anything.
    if (component.empty() || component == "." || component == ".." || component.starts_with(kUploadPrefix) ||
        (first && component == kServiceFolder)) {
      return platform::fail(invalidPath());
    }
    first = false;
    start = slash + 1;
  }
  std::string fsPath = root_ + "/" + std::string(drivePath);
  // The checks above see only text. A symbolic link inside the drive can still lead out of it,
  // which shows only once the path is resolved.
  if (!staysInside(fsPath)) return platform::fail(invalidPath());
  return fsPath;
}

// Without an expected version anything passes, even a missing file. With one, a file that is gone
// or is no longer a regular file counts as a conflict, the same as a different version. The answer
// holds only while mutation_ is held, so a check made before a change belongs under that lock.
platform::Status DriveFolder::checkVersion(const std::string& fsPath, const std::optional<std::string>& expected) {
  if (!expected) return platform::ok();
  struct statx st;
  if (!statxPath(fsPath, true, st) || !S_ISREG(st.stx_mode)) return platform::fail(conflict());
  if (index_->idsFor(fileStatOf(st)).versionId != *expected) return platform::fail(conflict());
  return platform::ok();
}

platform::Result<std::vector<DriveListing>> DriveFolder::list(std::string_view path) {
  const std::string fsPath = KESTRO_TRY(locate(path));
  DIR* dir = ::opendir(fsPath.c_str());
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return platform::fail(refused("La carpeta no existe."));
    return platform::fail(storageError(errno, "cannot list", fsPath));
  }
  struct Found {
    std::string name;
    struct statx st;
  };
  std::vector<Found> found;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    // Names that locate() would refuse are left out, so a caller is not shown an entry it cannot
    // then address.
    if (name == "." || name == ".." || name.starts_with(kUploadPrefix) || (path.empty() && name == kServiceFolder) ||
        !platform::isValidUtf8(name)) {
      continue;
    }
    Found item{std::string(name), {}};
    // An entry may vanish between readdir and this call; it is skipped and the listing goes on.
    if (!statxAt(::dirfd(dir), d->d_name, false, item.st)) continue;
    if (S_ISLNK(item.st.stx_mode)) {
      // A link is shown as what it points to, when that lies inside the drive.
      const std::string linkPath = fsPath + "/" + item.name;
      // The second statx overwrites the link's own data with its target's, so type, size and time
      // below are the target's. A dangling link fails here and is left out.
      if (!staysInside(linkPath) || !statxPath(linkPath, true, item.st)) continue;
    }
    // Sockets, pipes and devices are not shown.
    if (!S_ISDIR(item.st.stx_mode) && !S_ISREG(item.st.stx_mode)) continue;
    found.push_back(std::move(item));
  }
  ::closedir(dir);
  // readdir gives no useful order; sorting by bytes makes the listing repeatable.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });

  std::vector<DriveListing> entries;
  entries.reserve(found.size());
  for (Found& item : found) {
    DriveListing entry;
    // At the root the name stands alone, since locate() refuses a leading slash.
    entry.path = path.empty() ? item.name : std::string(path) + "/" + item.name;
    entry.isDirectory = S_ISDIR(item.st.stx_mode);
    entry.updatedAt = isoTime(item.st.stx_mtime.tv_sec);
    if (entry.isDirectory) {
      entry.mediaType = std::string(kFolderMediaType);
    } else {
      entry.size = static_cast<std::int64_t>(item.st.stx_size);
      entry.mediaType = mediaTypeForName(item.name);
      // Only files have identifiers; those fields of a folder keep their defaults.
      FileIds ids = index_->idsFor(fileStatOf(item.st));
      entry.fileId = std::move(ids.fileId);
      entry.versionId = std::move(ids.versionId);
    }
    entry.name = std::move(item.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// On success the caller owns the descriptor and must close it.
platform::Result<OpenedFile> DriveFolder::openFile(std::string_view path) {
  const std::string fsPath = KESTRO_TRY(locate(path));
  const int fd = ::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return platform::fail(refused("El archivo no existe."));
    return platform::fail(storageError(errno, "cannot open", fsPath));
  }
  struct statx st;
  // Asks about the open descriptor, not the path, so type and size belong to the very file that
  // will be read, even if an upload replaces the name meanwhile.
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &st) != 0 || !S_ISREG(st.stx_mode)) {
    ::close(fd);
    return platform::fail(refused("El elemento no es un archivo."));
  }
  OpenedFile file;
  file.fd = fd;
  file.size = static_cast<std::int64_t>(st.stx_size);
  file.mediaType = mediaTypeForName(fsPath.substr(fsPath.rfind('/') + 1));
  file.updatedAt = isoTime(st.stx_mtime.tv_sec);
  return file;
}

platform::Status DriveFolder::createFolder(std::string_view path) {
  if (path.empty()) return platform::fail(invalidPath());
  const std::string fsPath = KESTRO_TRY(locate(path));
  const std::string parent = parentOf(path);
  // Taken before the parent is examined, so that a remove or move through this object cannot take
  // the parent away before mkdir.
  std::lock_guard lock(mutation_);
  if (!isDirectory(parent.empty() ? root_ : root_ + "/" + parent)) {
    return platform::fail(refused("La carpeta no existe."));
  }
  if (!FolderPolicy::isWritableContainer(parent)) {
    return platform::fail(refused("No se pueden crear elementos en esta carpeta."));
  }
  if (::mkdir(fsPath.c_str(), 0755) != 0) {
    // mkdir itself reports a taken name, so no separate test is needed and none can go stale.
    if (errno == EEXIST) return platform::fail(refused("Ya existe un elemento con ese nombre."));
    return platform::fail(storageError(errno, "cannot create", fsPath));
  }
  return platform::ok();
}

// Removes a file, a link or a whole folder tree. The expected version applies only to what is not
// a folder.
platform::Status DriveFolder::remove(std::string_view path, const std::optional<std::string>& expectedVersion) {
  if (path.empty()) return platform::fail(refused("Esta carpeta no se puede eliminar."));
  const std::string fsPath = KESTRO_TRY(locate(path));
  std::lock_guard lock(mutation_);
  struct statx st;
  // Links are not followed: a link to a folder is then not a directory here, and only the link is
  // unlinked, not the tree behind it.
  if (!statxPath(fsPath, false, st)) return platform::fail(refused("El elemento no existe."));
  if (S_ISDIR(st.stx_mode)) {
    if (!FolderPolicy::isDeletableFolder(path)) {
      return platform::fail(refused("Esta carpeta no se puede eliminar."));
    }
    // The stat data identifies the files to the index and can no longer be read after the removal,
    // so it is gathered first.
    std::vector<FileStat> gone = filesBelow(fsPath);
    std::error_code ec;
    std::filesystem::remove_all(fsPath, ec);
    for (const FileStat& file : gone) index_->forget(file);
    if (ec) return platform::fail(storageError(ec.value(), "cannot remove", fsPath));
    return platform::ok();
  }
  KESTRO_CHECK(checkVersion(fsPath, expectedVersion));
  if (::unlink(fsPath.c_str()) != 0) return platform::fail(storageError(errno, "cannot remove", fsPath));
  // Removing a link leaves its target in place, so the target's identifiers are kept.
  if (S_ISREG(st.stx_mode)) index_->forget(fileStatOf(st));
  return platform::ok();
}

// Renames or moves an item and never replaces an existing one. The index is not told: a rename
// keeps device, inode, size and modification time, so the file presents the same stat data at its
// new path.
platform::Status DriveFolder::move(std::string_view source, std::string_view destination,
                                   const std::optional<std::string>& expectedVersion) {
  if (source.empty() || destination.empty()) return platform::fail(invalidPath());
  const std::string sourceFs = KESTRO_TRY(locate(source));
  const std::string destinationFs = KESTRO_TRY(locate(destination));
  const std::string destinationParent = parentOf(destination);
  std::lock_guard lock(mutation_);
  struct statx st;
  if (!statxPath(sourceFs, false, st)) return platform::fail(refused("El elemento no existe."));
  const bool folder = S_ISDIR(st.stx_mode);
  if (folder && !FolderPolicy::isRenamableFolder(source)) {
    return platform::fail(refused("Esta carpeta no se puede renombrar ni mover."));
  }
  if (!isDirectory(destinationParent.empty() ? root_ : root_ + "/" + destinationParent)) {
    return platform::fail(refused("La carpeta de destino no existe."));
  }
  if (!FolderPolicy::isWritableContainer(destinationParent)) {
    return platform::fail(refused("No se pueden crear elementos en esta carpeta."));
  }
  struct statx existing;
  // Not following links makes a dangling link count as a taken name too.
  if (statxPath(destinationFs, false, existing)) {
    return platform::fail(refused("Ya existe un elemento con ese nombre."));
  }
  // Moving "a/b" to "a/b/c" is refused because the character at index 3 is a slash. "a/bc" shares
  // the prefix but has 'c' there, so it passes.
  if (folder && destination.size() > source.size() && destination.starts_with(source) &&
      destination[source.size()] == '/') {
    return platform::fail(refused("No se puede mover una carpeta dentro de sí misma."));
  }
  if (!folder) KESTRO_CHECK(checkVersion(sourceFs, expectedVersion));
  // The flag makes the kernel refuse an existing destination, which also covers a name created by
  // another process since the check above.
  int rc = ::renameat2(AT_FDCWD, sourceFs.c_str(), AT_FDCWD, destinationFs.c_str(), RENAME_NOREPLACE);
  // Some file systems and kernels lack the flag. The plain rename would replace a file, so there
  // the earlier existence check is what protects it.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = ::rename(sourceFs.c_str(), destinationFs.c_str());
  if (rc != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) return platform::fail(refused("Ya existe un elemento con ese nombre."));
    return platform::fail(storageError(errno, "cannot move", sourceFs));
  }
  return platform::ok();
}

// Prepares an upload without taking the lock, so its checks are early refusals only; commit()
// repeats those that decide the outcome. The returned object keeps a reference to this folder,
// which must outlive it.
platform::Result<std::unique_ptr<PendingUpload>> DriveFolder::beginUpload(std::string_view path,
                                                                          std::optional<std::string> expectedVersion) {
  if (path.empty()) return platform::fail(invalidPath());
  const std::string fsPath = KESTRO_TRY(locate(path));
  const std::string parent = parentOf(path);
  const std::string parentFs = parent.empty() ? root_ : root_ + "/" + parent;
  if (!isDirectory(parentFs)) return platform::fail(refused("La carpeta no existe."));
  if (!FolderPolicy::isWritableContainer(parent)) {
    return platform::fail(refused("No se pueden crear elementos en esta carpeta."));
  }
  struct statx st;
  if (statxPath(fsPath, true, st) && S_ISDIR(st.stx_mode)) {
    return platform::fail(refused("Ya existe una carpeta con ese nombre."));
  }
  // Checked now to spare sending a doomed body to disk, and again on commit.
  KESTRO_CHECK(checkVersion(fsPath, expectedVersion));
  // Placing the temporary file in the target's own folder keeps the final rename within one
  // directory, where it is atomic. The random name lets several uploads to one path run side by
  // side.
  std::string temp = parentFs + "/" + std::string(kUploadPrefix) + platform::newUuidText();
  // O_EXCL makes the call fail instead of writing into a file that already has this name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return platform::fail(storageError(errno, "cannot create", temp));
  return std::unique_ptr<PendingUpload>(
      new PendingUpload(*this, std::string(path), fsPath, std::move(temp), fd, std::move(expectedVersion)));
}

// ---------------------------------------------------------------------------

PendingUpload::PendingUpload(DriveFolder& folder, std::string drivePath, std::string target, std::string temp, int fd,
                             std::optional<std::string> expectedVersion)
    : folder_(folder),
      drivePath_(std::move(drivePath)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      expectedVersion_(std::move(expectedVersion)) {
  buffer_.reserve(kUploadBufferSize);
}

// An upload dropped before its commit, or one whose commit failed before the rename, leaves no
// temporary file behind.
PendingUpload::~PendingUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

// write may accept fewer bytes than asked or be interrupted, so the loop continues from where it
// got to. The buffer is emptied only after all of it is written.
platform::Status PendingUpload::flushBuffer() {
  const char* p = buffer_.data();
  std::size_t left = buffer_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::fail(storageError(errno, "cannot write", temp_));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return platform::ok();
}

platform::Status PendingUpload::append(const char* data, std::size_t size) {
  // The connection hands over small pieces; gather them into large writes.
  while (size > 0) {
    // Takes no more than fits. With 1048000 bytes gathered, a piece of 1000 is split: 576 fill the
    // buffer, which is written out, and 424 start the next one.
    const std::size_t take = std::min(size, kUploadBufferSize - buffer_.size());
    buffer_.append(data, take);
    data += take;
    size -= take;
    if (buffer_.size() == kUploadBufferSize) KESTRO_CHECK(flushBuffer());
  }
  return platform::ok();
}

// Finishes the file, puts it in place of the target and returns the new version. It consumes the
// descriptor, so nothing may be appended afterwards and it can be called only once.
platform::Result<std::string> PendingUpload::commit() {
  KESTRO_CHECK(flushBuffer());
  const int fd = fd_;
  // Cleared before the close, whatever its result, so the destructor cannot close the same number
  // again after it has been reused.
  fd_ = -1;
  // Some file systems report a failed write only on close, so the result is checked before the
  // target is touched.
  if (::close(fd) != 0) return platform::fail(storageError(errno, "cannot write", temp_));

  // Locked only from here, so writing a large body does not hold up other changes.
  std::lock_guard lock(folder_.mutation_);
  struct statx old;
  // The old file's data has to be read before the rename, which takes its name away.
  const bool replacing = statxPath(target_, true, old);
  if (replacing && S_ISDIR(old.stx_mode)) return platform::fail(refused("Ya existe una carpeta con ese nombre."));
  // Another upload, move or removal may have changed the target since beginUpload(). Under the
  // lock this answer stays true until the rename, as far as changes through this object go.
  KESTRO_CHECK(folder_.checkVersion(target_, expectedVersion_));
  // Readers see either the old file or the complete new one. A download already under way keeps
  // reading the old file through its descriptor.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    // The folder can be removed while the body is still arriving, and the temporary file goes with
    // it.
    if (errno == ENOENT) return platform::fail(refused("La carpeta no existe."));
    return platform::fail(storageError(errno, "cannot replace", target_));
  }
  // Set directly after the rename: the temporary name no longer exists, so the destructor has
  // nothing to delete even if a later step fails.
  committed_ = true;
  struct statx written;
  if (!statxPath(target_, true, written)) return platform::fail(storageError(errno, "cannot read", target_));
  FileStat replaced;
  if (replacing && S_ISREG(old.stx_mode)) replaced = fileStatOf(old);
  const bool hadFile = replacing && S_ISREG(old.stx_mode);
  // The index gets the replaced file's data along with the new file's, or null when no regular
  // file stood at the target.
  return folder_.index_->recordUpload(hadFile ? &replaced : nullptr, fileStatOf(written)).versionId;
}

}  // namespace devservice
