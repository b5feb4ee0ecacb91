#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

// The drive's folder policy, as the extension shows it in item capabilities:
// which folders accept new children, a rename and a deletion, by depth below
// the four fixed second-level folders ("Mis archivos", "Biblioteca",
// "Proyectos", "Clientes"). Files are always renamable and deletable; these
// rules are about folders. Pure functions of a drive path (split at "/", empty
// pieces dropped); any thread.
namespace file_provider::FolderPolicy {

// Whether the folder accepts new children (created or moved in).
bool isWritableContainer(std::string_view path);
// Whether the folder may be renamed or moved.
bool isRenamableItem(std::string_view path);
// Whether the folder may be deleted.
bool isDeletableItem(std::string_view path);

// The rules' pieces, on a path's components:
// the folders in which new entities (a library, a project, a client, a
// client's subfolder) are made;
bool isEntityCreationContainer(const std::vector<std::string_view>& components);
// those entities themselves, renamable but not deletable;
bool isStructuralEntity(const std::vector<std::string_view>& components);
// the depth at which the user's own content begins under a second-level folder.
std::optional<std::size_t> vaultRootDepth(const std::vector<std::string_view>& components);

std::vector<std::string_view> pathComponents(std::string_view path);

}  // namespace file_provider::FolderPolicy
