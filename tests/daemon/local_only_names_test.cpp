/*
 * Checks two name classifiers, isLocalOnlyName and isDisposableLocalName, against tables of bare
 * file names. Each test builds its own table and passes every row through one classifier, with no
 * state shared between them. The second answer is narrower than the first: the names expected to
 * be disposable are also expected to be local-only, while 4913 and 5036 are local-only without
 * being disposable.
 */
#include "local_only_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fpd {
namespace {

struct NameCase {
  std::string name;
  bool localOnly;
  // Shown only when the row fails; a plain pointer is enough because the rows use string literals,
  // which live as long as the program.
  const char* why;
};

TEST(LocalOnlyNames, KnownTemporariesStayLocalAndDocumentsDoNot) {
  // Accepted shapes sit beside near misses that pin their limits. The numeric names advance by 123
  // from 4913: 4913 + 63 * 123 = 12662 is the last accepted, 12785 is one step too far and 4790
  // one step too low. A prefix or suffix with nothing else, such as ".#" or ".swp", must not
  // match.
  const std::vector<NameCase> cases{
      {".~lock.Report.odt#", true, "LibreOffice lock"},
      {".~lock.a b (1).ods#", true, "LibreOffice lock, spaces"},
      {".~lock.#", false, "LibreOffice lock without a document name"},
      {".~lock.Report.odt", false, "no closing #"},
      {"~$Budget.xlsx", true, "Office owner file"},
      {"~$", false, "Office prefix alone"},
      {"~Budget.xlsx", false, "tilde without dollar"},
      {".notes.txt.swp", true, "vim swap"},
      {".notes.txt.swo", true, "vim second swap"},
      {".notes.txt.swa", true, "vim last swap"},
      {".notes.txt.swx", true, "vim name probe"},
      {".bashrc.swp", true, "vim swap of a hidden file"},
      {".notes.txt.swq", false, "past vim's swap range"},
      {".notes.txt.svz", false, "vim's wrapped range left out"},
      {"notes.swp", false, "visible .swp is a user's file"},
      {".swp", false, "suffix alone"},
      {"4913", true, "vim probe"},
      {"5036", true, "vim second probe"},
      {"12662", true, "vim probe 64 (k = 63)"},
      {"12785", false, "past the probes vim is likely to try"},
      {"4914", false, "not on vim's step"},
      {"04913", false, "leading zero"},
      {"4913.txt", false, "probe number with an extension"},
      {"4790", false, "below the first probe"},
      {".Report.odt.kate-swp", true, "Kate swap"},
      {".kate-swp", false, "Kate suffix alone"},
      {".goutputstream-X1Y2Z3", true, "GIO atomic save temporary"},
      {".goutputstream-", false, "GIO prefix alone"},
      {".#notes.txt", true, "Emacs lock"},
      {".#", false, "Emacs prefix alone"},
      {"#notes.txt#", false, "Emacs auto-save holds unsaved work"},
      {"notes.txt~", false, "backups are the user's"},
      {".DS_Store", false, "other platforms' metadata syncs"},
      {"Thumbs.db", false, "other platforms' metadata syncs"},
      {"sedAb12Cd", false, "sed -i temporary looks like a document"},
      {"Report.odt", false, "a document"},
      {".hidden", false, "a hidden document"},
      {"", false, "empty"},
      {".", false, "dot"},
      {"..", false, "dot dot"},
      {"a/.#b", false, "a path, not a name"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports all failing
  // rows; the quotes keep the empty name visible.
  for (const auto& c : cases) EXPECT_EQ(isLocalOnlyName(c.name), c.localOnly) << "'" << c.name << "': " << c.why;
}

// What may be dropped when its folder or the domain goes: the shapes no
// document has. vim's probe names are plain numbers a user's file may carry.
TEST(LocalOnlyNames, OnlyShapesNoDocumentHasAreDisposable) {
  struct DisposableCase {
    std::string name;
    bool disposable;
    const char* why;
  };
  // A shape newly made local-only needs its own decision here, since true in the first table does
  // not imply true in this one.
  const std::vector<DisposableCase> cases{
      {".~lock.Report.odt#", true, "LibreOffice lock"},
      {"~$Budget.xlsx", true, "Office owner file"},
      {".notes.txt.swp", true, "vim swap"},
      {".notes.txt.swx", true, "vim name probe, a hidden swap shape"},
      {".Report.odt.kate-swp", true, "Kate swap"},
      {".goutputstream-X1Y2Z3", true, "GIO atomic save temporary"},
      {".#notes.txt", true, "Emacs lock"},
      {"4913", false, "vim probe, also a plain number"},
      {"5036", false, "vim second probe, also a plain number"},
      {"Report.odt", false, "a document, not local-only at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(isDisposableLocalName(c.name), c.disposable) << "'" << c.name << "': " << c.why;
}

}  // namespace
}  // namespace fpd
