#pragma once

// The drive's folder rules as one table, which both implementations are
// tested against: the extension's (item capabilities) and the development
// service's (what it accepts). Two implementations are kept on purpose, so a
// mistake in one shows as a failing row rather than hiding in shared code.
// A row is a folder's drive path and what the rules allow on that folder.

#include <array>

struct FolderPolicyCase {
  const char* path;
  bool acceptsChildren;  // new items may be created in it or moved into it
  bool renamable;        // it may be renamed or moved
  bool deletable;        // it may be deleted
};

inline constexpr std::array kFolderPolicyCases{
    // The root and the top-level folder: nothing.
    FolderPolicyCase{"", false, false, false},
    FolderPolicyCase{"T", false, false, false},
    // A second-level folder of another name, at any depth, and names that
    // differ only in case: nothing.
    FolderPolicyCase{"T/Otros", false, false, false},
    FolderPolicyCase{"T/Otros/a/b/c", false, false, false},
    FolderPolicyCase{"T/clientes", false, false, false},
    FolderPolicyCase{"T/clientes/C/S/a", false, false, false},
    FolderPolicyCase{"T/mis archivos/a", false, false, false},
    // A fixed name at the wrong depth counts for nothing.
    FolderPolicyCase{"Mis archivos", false, false, false},
    FolderPolicyCase{"Clientes/C", false, false, false},
    FolderPolicyCase{"T/Otros/Mis archivos/a", false, false, false},
    // Mis archivos: the user's content begins right below it.
    FolderPolicyCase{"T/Mis archivos", true, false, false},
    FolderPolicyCase{"T/Mis archivos/a", true, true, true},
    FolderPolicyCase{"T/Mis archivos/a/b/c", true, true, true},
    FolderPolicyCase{"T/Mis archivos/Clientes", true, true, true},
    // Biblioteca and Proyectos: an entity per child, the content below it.
    FolderPolicyCase{"T/Biblioteca", true, false, false},
    FolderPolicyCase{"T/Proyectos", true, false, false},
    FolderPolicyCase{"T/Biblioteca/E", true, true, false},
    FolderPolicyCase{"T/Proyectos/E", true, true, false},
    FolderPolicyCase{"T/Biblioteca/E/a", true, true, true},
    FolderPolicyCase{"T/Proyectos/E/a/b", true, true, true},
    // Clientes: a client, then its subfolders, then the content.
    FolderPolicyCase{"T/Clientes", true, false, false},
    FolderPolicyCase{"T/Clientes/C", true, true, false},
    FolderPolicyCase{"T/Clientes/C/S", true, true, false},
    FolderPolicyCase{"T/Clientes/C/S/a", true, true, true},
    FolderPolicyCase{"T/Clientes/C/S/a/b", true, true, true},
    // Leading, trailing and doubled slashes give the clean form's components.
    FolderPolicyCase{"/T/Clientes/C/", true, true, false},
    FolderPolicyCase{"T//Mis archivos//a", true, true, true},
    FolderPolicyCase{"//T/Biblioteca", true, false, false},
    FolderPolicyCase{"T/Proyectos/E/", true, true, false},
};
