#pragma once

#include <string_view>

namespace fpd {

// Whether a file name belongs to the local machine only: it lives in the mount
// like any other file but never reaches the service.
//
// The rule: a name is local-only when the program that makes it removes it
// again on its own, so the file is a lock, a swap file, a probe or the
// temporary of an atomic save, never a document. The list is short on purpose;
// a name wrongly kept local would be a document the service never sees.
//
//   .~lock.NAME#        LibreOffice's lock beside an open document
//   ~$NAME              Office's owner file beside an open document
//   .NAME.swp ... .swa  vim's swap files (.swp first, then .swo, .swn and so
//                       on down to .swa), and .NAME.swx, its probe that the
//                       folder takes such names
//   4913, 5036, ...     vim's probe whether it may create a file in the folder:
//                       4913, then 123 more each time the name is taken
//                       (4913 + 123 k, k below 64)
//   .NAME.kate-swp      Kate's swap file
//   .goutputstream-*    GIO's temporary for an atomic save (gedit, Nautilus)
//   .#NAME              Emacs's lock (a symbolic link)
//
// Deliberately not local-only: NAME~ backups (Emacs, `cp --backup` and vim
// with `backup` keep them as the user's previous version; vim's transient one
// is an ordinary rename the upload queue folds away), #NAME# auto-saves (they
// hold unsaved work), .DS_Store, Thumbs.db and desktop.ini (other platforms'
// clients may expect them), and the temporaries of `sed -i`, rsync and
// LibreOffice, whose names look like document names.
//
// `name` is one name in a folder, not a path; "", "." and ".." and names with
// a slash are never local-only. Pure function, any thread.
bool isLocalOnlyName(std::string_view name);

// Whether a local-only name is a program's junk for sure: its shape is one no
// document has (a lock, a swap file, a temporary), so what it holds may go
// when its folder or the domain goes. Not vim's probe names: "4913" is a
// plain number a user's own file may carry too, so a file of that name is
// put away like any other unsent edit. Pure function, any thread.
bool isDisposableLocalName(std::string_view name);

}  // namespace fpd
