#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devservice {

// The drive's folder policy, by depth below the four fixed second-level
// folders ("Mis archivos", "Biblioteca", "Proyectos", "Clientes"): which
// folders accept new children, a rename and a deletion. Files are always
// renamable and deletable; these rules are about folders. The service applies
// the same rules the extension shows as item capabilities, so a refused action
// is refused on both sides. Pure functions; any thread.
namespace FolderPolicy {

// The path's components: split at "/", empty pieces dropped.
std::vector<std::string_view> components(std::string_view path);

bool isWritableContainer(std::string_view folderPath);
bool isRenamableFolder(std::string_view folderPath);
bool isDeletableFolder(std::string_view folderPath);

}  // namespace FolderPolicy
}  // namespace devservice
