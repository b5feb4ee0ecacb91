/*
 * Decides from a folder's path alone whether it accepts children, a rename or a deletion. The path
 * is split into components, the second one selects the rule, and their number is compared with the
 * depth where user content begins. The first component's name is not examined.
 */
#include "folder_policy.h"

#include <optional>

namespace devservice::FolderPolicy {
namespace {

using Components = std::vector<std::string_view>;

// The depth at which the user's own content begins under a root folder.
std::optional<std::size_t> vaultRootDepth(const Components& c) {
  if (c.size() < 2) return std::nullopt;
  if (c[1] == "Mis archivos") return 2;
  if (c[1] == "Biblioteca" || c[1] == "Proyectos") return 3;
  if (c[1] == "Clientes") return 4;
  return std::nullopt;
}

// These levels lie above the user's content yet accept new children: "X/Clientes" and
// "X/Clientes/A" qualify, though content there starts at depth 4.
bool isEntityCreationContainer(const Components& c) {
  if (c.size() == 2) return c[1] == "Biblioteca" || c[1] == "Proyectos" || c[1] == "Clientes";
  if (c.size() == 3) return c[1] == "Clientes";
  return false;
}

bool isStructuralEntity(const Components& c) {
  if (c.size() == 3) return c[1] == "Biblioteca" || c[1] == "Proyectos" || c[1] == "Clientes";
  if (c.size() == 4) return c[1] == "Clientes";
  return false;
}

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> result;
  std::size_t start = 0;
  // "a//b/" gives "a" and "b". The views point into the argument, which must outlive them.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) result.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return result;
}

bool isWritableContainer(std::string_view folderPath) {
  Components c = components(folderPath);
  if (isEntityCreationContainer(c)) return true;
  auto depth = vaultRootDepth(c);
  return depth && c.size() >= *depth;
}

bool isRenamableFolder(std::string_view folderPath) {
  Components c = components(folderPath);
  if (isStructuralEntity(c)) return true;
  auto depth = vaultRootDepth(c);
  return depth && c.size() > *depth;
}

// Stricter than renaming: "X/Proyectos/P" can be renamed as a structural entity, but its 3
// components do not exceed depth 3, so it cannot be deleted.
bool isDeletableFolder(std::string_view folderPath) {
  Components c = components(folderPath);
  auto depth = vaultRootDepth(c);
  return depth && c.size() > *depth;
}

}  // namespace devservice::FolderPolicy
