/*
 * Decides from a path's second component and its depth which folders accept new items and which
 * items may be renamed or deleted. The path is split into components, the second one fixes the
 * depth of the vault root, and the predicates compare the component count with that depth. The
 * first component counts towards the depth but its text is never compared.
 */
#include "file_provider/folder_policy.h"

namespace file_provider::FolderPolicy {

namespace {

constexpr std::string_view kMyFiles = "Mis archivos";
constexpr std::string_view kLibrary = "Biblioteca";
constexpr std::string_view kProjects = "Proyectos";
constexpr std::string_view kClients = "Clientes";

}  // namespace

// The views point into `path`, whose text must outlive them. Empty components are dropped:
// "/a//b/" gives a and b.
std::vector<std::string_view> pathComponents(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) components.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

// In "/x/Clientes/a/b" the depth is 4, so b accepts children but cannot be deleted, while an item
// inside b can.
std::optional<std::size_t> vaultRootDepth(const std::vector<std::string_view>& c) {
  if (c.size() < 2) return std::nullopt;
  if (c[1] == kMyFiles) return 2;
  if (c[1] == kLibrary || c[1] == kProjects) return 3;
  if (c[1] == kClients) return 4;
  return std::nullopt;
}

bool isEntityCreationContainer(const std::vector<std::string_view>& c) {
  if (c.size() == 2) return c[1] == kLibrary || c[1] == kProjects || c[1] == kClients;
  if (c.size() == 3) return c[1] == kClients;
  return false;
}

bool isStructuralEntity(const std::vector<std::string_view>& c) {
  if (c.size() == 3) return c[1] == kLibrary || c[1] == kProjects || c[1] == kClients;
  if (c.size() == 4) return c[1] == kClients;
  return false;
}

bool isWritableContainer(std::string_view path) {
  const auto c = pathComponents(path);
  if (isEntityCreationContainer(c)) return true;
  const auto depth = vaultRootDepth(c);
  return depth && c.size() >= *depth;
}

// Entity folders at or above the vault root can be renamed, though isDeletableItem refuses them.
bool isRenamableItem(std::string_view path) {
  const auto c = pathComponents(path);
  if (isStructuralEntity(c)) return true;
  const auto depth = vaultRootDepth(c);
  return depth && c.size() > *depth;
}

bool isDeletableItem(std::string_view path) {
  const auto c = pathComponents(path);
  const auto depth = vaultRootDepth(c);
  return depth && c.size() > *depth;
}

}  // namespace file_provider::FolderPolicy
