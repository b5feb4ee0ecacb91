// Creation, modification and deletion through the real plug-in against the
// development service: what each request answers, which service requests it
// sends and in which order, and what the service holds afterwards.
#include <sys/stat.h>

#include "write_fixture.h"

namespace extension_writes_test {
namespace {

using platform::Error;
namespace fp = platform::fileprovider_error;

// The drive every test starts from, below "Kestro/Mis archivos".
class WriteRequestsTest : public WriteTest {
 protected:
  // The creation tests compare the request log without resetting it first, so this setup has to
  // fill the drive without sending a request through the extension. The exact bytes matter too:
  // later tests compare against "primera version" and "# plan" to prove that a file was moved or
  // left alone, not rewritten.
  void SetUp() override {
    writeFile(mine("informe.txt"), "primera version");
    writeFile(mine("Proyecto A/plan.md"), "# plan");
    // Empty on purpose: it is the destination of the modification cases that move an item into
    // another folder.
    makeDirectory(mine("Archivo"));
  }
  // Needs a non-empty relative path. An empty one would give the drive path a trailing slash,
  // which is why ModifyTest::below handles that case separately.
  static std::string mine(const std::string& relative) { return std::string(kMine) + "/" + relative; }
};

// --- creation -----------------------------------------------------------------

TEST_F(WriteRequestsTest, CreatesAFolderAndIgnoresContents) {
  // A contents file handed in with a folder is not sent.
  const auto contents = contentsFile("ignored.bin", "no se envia");
  const auto outcome = create(creationTemplate(kMine, "Informes", "public.folder"), contents.path);

  // Fatal, because the lines below read the item and runWrite expects an item or an error, not
  // both. The description is evaluated only when the assertion fails, so the absent error is not
  // dereferenced on success.
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.item->identifier, id(mine("Informes")).rawValue);
  EXPECT_EQ(outcome.item->parentIdentifier, id(kMine).rawValue);
  EXPECT_EQ(outcome.item->filename, "Informes");
  EXPECT_EQ(outcome.item->contentType, "public.folder");
  EXPECT_EQ(outcome.item->capabilities, 43u);
  // The write comes first, then one listing of the parent, from which the returned item is taken.
  // An upload of the contents file would show up here as an extra "file" line.
  EXPECT_EQ(logLines(), (std::vector<std::string>{folderLine(mine("Informes")), listLine(kMine)}));
  EXPECT_TRUE(isFolderOnService(mine("Informes")));
  expectIntact(contents);
}

// A named pipe nobody writes to, handed in as contents: the request ends
// with the platform's answer for a file it cannot upload instead of waiting
// for a writer, and nothing is sent.
TEST_F(WriteRequestsTest, ContentsThatAreANamedPipeFailWithoutWaitingForAWriter) {
  const std::string pipe = home_.path() + "/pipe";
  // Mode 0600 lets the owner read and write the pipe, so the failure expected below cannot come
  // from missing permissions.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer opens it. If the extension did that,
  // runRequest would give up after kRequestBound and return an outcome without an error, which the
  // next assertion catches.
  const auto outcome = create(creationTemplate(kMine, "nuevo.txt", "public.plain-text"), pipe);

  ASSERT_TRUE(outcome.error) << "the request never completed or succeeded";
  // A URL error, unlike the Cocoa "no such file" error that CreateFailureTest expects when no
  // contents path is handed in at all.
  EXPECT_EQ(outcome.error->domain, platform::kURLErrorDomain);
  EXPECT_EQ(outcome.error->code, platform::url_error::kFileDoesNotExist);
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_FALSE(existsOnService(mine("nuevo.txt")));
}

// Ties together three types that need not agree: the one the template answers, the media type
// derived from it for the upload, and the one read back from the listing. With no type answered,
// "notas.txt" is uploaded as application/octet-stream and still listed as public.plain-text.
// PrintTo makes test output show the case's name.
struct CreateFileCase {
  const char* name;
  const char* filename;
  std::optional<std::string> type;  // what the template answers, if anything
  const char* mediaType;            // what the upload must carry
  const char* listedType;           // the type of the item handed back
  friend void PrintTo(const CreateFileCase& c, std::ostream* os) { *os << c.name; }
};

// Each case runs on a fresh fixture with its own SetUp, so two cases can both create "notas.txt"
// without colliding.
class CreateFileTest : public WriteRequestsTest, public testing::WithParamInterface<CreateFileCase> {};

TEST_P(CreateFileTest, UploadsWithTheTypesMediaTypeAndNoExpectedVersion) {
  const auto& c = GetParam();
  // The local file is called "nuevo" whatever the case, so the name on the drive can only come
  // from the template. Putting the filename into the contents ties the bytes to the case: for
  // "notas.txt" they are 13 + 9 = 22 bytes long.
  const auto contents = contentsFile("nuevo", std::string("contenido de ") + c.filename);
  const auto outcome = create(creationTemplate(kMine, c.filename, c.type), contents.path);

  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.item->identifier, id(mine(c.filename)).rawValue);
  EXPECT_EQ(outcome.item->filename, c.filename);
  EXPECT_EQ(outcome.item->contentType, c.listedType);
  EXPECT_EQ(outcome.item->documentSize, static_cast<std::int64_t>(contents.bytes.size()));
  // Only presence is checked, since the service chooses the value. Modifications and deletions
  // hand it back later as the base version.
  EXPECT_FALSE(outcome.item->contentVersion.empty());
  // For the PlainText case the first line reads "file bytes=22 content-type=text/plain
  // x-drive-path=Kestro/Mis archivos/notas.txt". The members are sorted by name, and a version
  // header sent by mistake would appear at the end and break the match.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{uploadLine(mine(c.filename), c.mediaType, std::nullopt, contents.bytes.size()),
                                      listLine(kMine)}));
  EXPECT_EQ(bytesOnService(mine(c.filename)), contents.bytes);
  expectIntact(contents);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// made of letters, digits or underscores. The three cases without a usable media type share the
// application/octet-stream fallback.
INSTANTIATE_TEST_SUITE_P(
    Types, CreateFileTest,
    testing::Values(
        CreateFileCase{"NoTypeAnswered", "notas.txt", std::nullopt, "application/octet-stream", "public.plain-text"},
        CreateFileCase{"PlainText", "notas.txt", "public.plain-text", "text/plain", "public.plain-text"},
        CreateFileCase{"Pdf", "contrato.pdf", "com.adobe.pdf", "application/pdf", "com.adobe.pdf"},
        CreateFileCase{"TypeWithoutMimeType", "main.c", "public.source-code", "application/octet-stream",
                       "public.data"},
        CreateFileCase{"TypeOutsideTheTable", "datos", "com.example.unknown", "application/octet-stream",
                       "public.data"},
        // Folder-like, but only public.folder itself makes a folder.
        CreateFileCase{"PackageIsAFile", "App.app", "com.apple.package", "application/octet-stream", "public.data"}),
    [](const auto& info) { return std::string(info.param.name); });

// The parent is kept as a raw identifier, not a drive path, so that a case can hold one that no
// drive path would produce.
struct CreateFailureCase {
  const char* name;
  std::string parentIdentifier;
  std::optional<std::string> type;
  Error error;
  friend void PrintTo(const CreateFailureCase& c, std::ostream* os) { *os << c.name; }
};

class CreateFailureTest : public WriteRequestsTest, public testing::WithParamInterface<CreateFailureCase> {};

// Refused before anything is sent.
TEST_P(CreateFailureTest, FailsWithoutARequest) {
  const auto& c = GetParam();
  // Built directly instead of through creationTemplate, which would turn the parent into a
  // well-formed identifier and defeat the "otro:abc" case.
  auto itemTemplate = std::make_shared<const runtime::TemplateItem>(
      platform::ItemIdentifier{"template-1"}, platform::ItemIdentifier{c.parentIdentifier}, "nuevo.txt",
      c.type ? std::optional(platform::UniformType(*c.type)) : std::nullopt);
  // No case hands in contents. The case with the foreign parent asks for a folder, which needs
  // none, so its error can only come from the parent.
  const auto outcome = create(itemTemplate, std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, c.error) << outcome.error->description();
  EXPECT_TRUE(outcome.error->hasEmptyUserInfo());
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_FALSE(existsOnService(mine("nuevo.txt")));
}

// A package without contents fails like a plain file because only public.folder counts as a
// folder. With that type the missing contents would be no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFailureTest,
    testing::Values(CreateFailureCase{"FileWithoutContents", drive_core::DrivePaths::identifier(kMine).rawValue,
                                      std::nullopt, Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile)},
                    CreateFailureCase{"PackageWithoutContents", drive_core::DrivePaths::identifier(kMine).rawValue,
                                      "com.apple.package", Error::cocoa(platform::cocoa_error::kFileReadNoSuchFile)},
                    CreateFailureCase{"ParentOfAnotherForm", "otro:abc", "public.folder",
                                      Error::fileProvider(fp::kNoSuchItem)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteRequestsTest, ServiceRefusalOfACreationIsPassedOn) {
  // The top folder accepts no new children: the service says so in Spanish.
  const auto outcome = create(creationTemplate(kTop, "Suelto", "public.folder"), std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(outcome.error->code, platform::cocoa_error::kFileReadUnknown);
  EXPECT_EQ(outcome.error->localizedDescription, "No se pueden crear elementos en esta carpeta.");
  // The request does go out, since the refusal is the service's own decision. No listing follows
  // it, because there is no new item to look up.
  EXPECT_EQ(logLines(), std::vector<std::string>{folderLine(std::string(kTop) + "/Suelto")});
}

TEST_F(WriteRequestsTest, WrittenItemMissingFromTheListingIsNoSuchItemThoughWritten) {
  // Only the listing is faked; the folder request still reaches the service and takes effect. "No
  // such item" after a creation therefore does not prove that nothing was created.
  fault("/api/desktop-drive/list", 200, R"({"success":true,"result":[]})");
  const auto outcome = create(creationTemplate(kMine, "Informes", "public.folder"), std::nullopt);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, Error::fileProvider(fp::kNoSuchItem));
  EXPECT_EQ(logLines(), (std::vector<std::string>{folderLine(mine("Informes")), listLine(kMine)}));
  EXPECT_TRUE(isFolderOnService(mine("Informes")));
}

// --- modification ---------------------------------------------------------------

struct ModifyCase {
  // The item's present path and its wanted place are given separately, and the test derives from
  // them whether a move is due. MoveWithNewContents goes from "informe.txt" to
  // "Archivo/final.txt", so one request changes parent, name and contents.
  const char* name;
  const char* path;       // below "Mis archivos", as the item is now
  const char* newParent;  // below "Mis archivos" ("" for it)
  const char* newName;
  std::optional<std::string> type;
  std::optional<std::string> newContents;
  bool utf8BaseVersion = true;  // otherwise the base version's bytes are not text
  friend void PrintTo(const ModifyCase& c, std::ostream* os) { *os << c.name; }
};

class ModifyTest : public WriteRequestsTest, public testing::WithParamInterface<ModifyCase> {
 protected:
  // An empty string stands for "Mis archivos" itself. Passing it to mine() would leave a trailing
  // slash and so a double slash in the target path.
  static std::string below(const char* relative) { return *relative ? mine(relative) : std::string(kMine); }
};

TEST_P(ModifyTest, SendsOneRequestPerStepAndReportsTheItemAtItsNewPath) {
  const auto& c = GetParam();
  const std::string source = mine(c.path);
  const std::string parent = below(c.newParent);
  const std::string target = parent + "/" + c.newName;
  // A type that was not answered compares unequal, so such an item is treated as a file.
  const bool folder = c.type == "public.folder";
  // modify() marks filename and parent as changed in every case, so the extension cannot rely on
  // the changed fields to decide on a move. It has to compare the paths, as the NothingChanges
  // case shows.
  const bool moves = source != target;
  // Read before the modification, because a move leaves nothing at the source path to compare with
  // afterwards.
  const std::optional<std::string> before = folder ? std::nullopt : bytesOnService(source);
  // This lookup sends a listing of its own, so the log has to be reset after it and before the
  // modification.
  const std::string listedVersion = contentVersionOf(source);
  resetLog();

  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this version cannot be passed on as text.
  // The modification is still expected to succeed, only without a version for the service to
  // compare.
  const std::string baseVersion = c.utf8BaseVersion ? listedVersion : std::string("\xff\xfe\x80", 3);
  std::optional<ContentsFile> contents;
  if (c.newContents) contents = contentsFile("contenido", *c.newContents);
  // The item carries its old identifier together with the new parent and name. That pairing is how
  // the extension learns both ends of a move.
  const auto outcome = modify(handedIn(source, parent, c.newName, c.type), baseVersion,
                              contents ? std::optional(contents->path) : std::nullopt);

  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_EQ(outcome.item->identifier, id(target).rawValue);
  EXPECT_EQ(outcome.item->parentIdentifier, id(parent).rawValue);
  EXPECT_EQ(outcome.item->filename, c.newName);

  // Folders never carry an expected version, nor do base versions that are not text.
  const std::optional<std::string> expected =
      folder || !c.utf8BaseVersion ? std::nullopt : std::optional(listedVersion);
  // Built in the order the extension must keep: move, upload, listing. RenameWithNewContents
  // yields all three, with an upload of 15 bytes to "resumen.txt", while NothingChanges yields the
  // listing alone.
  std::vector<std::string> lines;
  if (moves) lines.push_back(moveLine(source, target, expected));
  if (contents) {
    const std::string mediaType =
        c.type ? platform::UniformType(*c.type).preferredMIMEType().value_or("application/octet-stream")
               : "application/octet-stream";
    // The upload goes to the target path, since the move has already happened. It carries the same
    // expected version as the move because moving a file does not change its content version.
    lines.push_back(uploadLine(target, mediaType, expected, contents->bytes.size()));
  }
  // The new parent is listed, not the old one: MoveFile lists "Kestro/Mis archivos/Archivo". This
  // happens even when nothing else was sent, because the returned item comes from the listing.
  lines.push_back(listLine(parent));
  EXPECT_EQ(logLines(), lines);

  // Without a move, source and target are the same path, which must still exist.
  if (moves) {
    EXPECT_FALSE(existsOnService(source));
  }
  if (folder) {
    // Both folder cases use "Proyecto A", so its plan.md must turn up below the new path: one move
    // request carries the whole tree.
    EXPECT_EQ(bytesOnService(target + "/plan.md"), "# plan");
  } else if (contents) {
    EXPECT_EQ(bytesOnService(target), contents->bytes);
    EXPECT_NE(outcome.item->contentVersion, listedVersion) << "new contents, new version";
  } else {
    EXPECT_EQ(bytesOnService(target), before);
    // An unchanged version after a rename or move is what lets a following upload reuse the
    // version the move was sent with.
    EXPECT_EQ(outcome.item->contentVersion, listedVersion);
  }
  if (contents) expectIntact(*contents);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModifyTest,
    testing::Values(
        ModifyCase{"RenameFile", "informe.txt", "", "resumen.txt", "public.plain-text", std::nullopt},
        ModifyCase{"MoveFile", "informe.txt", "Archivo", "informe.txt", "public.plain-text", std::nullopt},
        ModifyCase{"RenameWithNewContents", "informe.txt", "", "resumen.txt", "public.plain-text", "segunda version"},
        ModifyCase{"MoveWithNewContents", "informe.txt", "Archivo", "final.txt", "public.plain-text", "version final"},
        ModifyCase{"ContentsReplaced", "informe.txt", "", "informe.txt", "public.plain-text", "segunda version"},
        ModifyCase{"ContentsReplacedWithoutTypeAnswered", "informe.txt", "", "informe.txt", std::nullopt,
                   "segunda version"},
        ModifyCase{"NothingChanges", "informe.txt", "", "informe.txt", "public.plain-text", std::nullopt},
        ModifyCase{"RenameFolder", "Proyecto A", "", "Proyecto B", "public.folder", std::nullopt},
        ModifyCase{"MoveFolder", "Proyecto A", "Archivo", "Proyecto A", "public.folder", std::nullopt},
        ModifyCase{"NonTextBaseVersion", "informe.txt", "", "resumen.txt", "public.plain-text", "segunda version",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteRequestsTest, FailedUploadAfterAMoveLeavesTheMoveMadeAndReportsTheUploadsError) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    Error error;
  };
  const Case cases[] = {
      {"server failure", 503, "no disponible", Error::fileProvider(fp::kServerUnreachable)},
      {"service refusal", 200, R"({"success":false,"error":"Cuota superada"})",
       Error::cocoa(platform::cocoa_error::kFileReadUnknown, "Cuota superada")},
  };
  // Both cases share one drive, and each leaves the file renamed. The original is therefore
  // written again and the renamed copy removed before every pass, and the version is read anew for
  // the rewritten file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(mine("informe.txt"), "primera version");
    removeAll(mine("resumen.txt"));
    const std::string version = contentVersionOf(mine("informe.txt"));
    resetLog();
    // Only the upload endpoint is made to fail, so the move before it succeeds for real.
    fault("/api/desktop-drive/file", c.status, c.body);
    const auto contents = contentsFile("contenido", "segunda version");

    const auto outcome =
        modify(handedIn(mine("informe.txt"), kMine, "resumen.txt", "public.plain-text"), version, contents.path);

    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, c.error) << outcome.error->description();
    // Checks the text as well: a refusal must show the service's "Cuota superada", while the body
    // of the 503 answer does not reach the user.
    EXPECT_EQ(outcome.error->localizedDescription, c.error.localizedDescription);
    // No confirming lookup after the failed upload.
    EXPECT_EQ(logLines(), (std::vector<std::string>{
                              moveLine(mine("informe.txt"), mine("resumen.txt"), version),
                              uploadLine(mine("resumen.txt"), "text/plain", version, contents.bytes.size())}));
    EXPECT_FALSE(existsOnService(mine("informe.txt")));
    // The renamed file keeps its old bytes. The two steps are not undone together, so after such
    // an error the item is found under its new name with its former contents.
    EXPECT_EQ(bytesOnService(mine("resumen.txt")), "primera version");
    expectIntact(contents);
  }
}

TEST_F(WriteRequestsTest, FailedMoveUploadsNothing) {
  // The new name is taken: the service refuses the move.
  writeFile(mine("resumen.txt"), "otro");
  // The version is current, so the refusal can only come from the taken name and not from a
  // version conflict.
  const std::string version = contentVersionOf(mine("informe.txt"));
  resetLog();
  const auto contents = contentsFile("contenido", "segunda version");

  const auto outcome =
      modify(handedIn(mine("informe.txt"), kMine, "resumen.txt", "public.plain-text"), version, contents.path);

  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(outcome.error->localizedDescription, "Ya existe un elemento con ese nombre.");
  // The move must be the only request. An upload sent after it would go to "resumen.txt" and hit
  // the other file, whose bytes are checked below.
  EXPECT_EQ(logLines(), std::vector<std::string>{moveLine(mine("informe.txt"), mine("resumen.txt"), version)});
  EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
  EXPECT_EQ(bytesOnService(mine("resumen.txt")), "otro");
  expectIntact(contents);
}

TEST_F(WriteRequestsTest, ModificationOfIdentifiersOfAnotherFormIsNoSuchItem) {
  struct Case {
    const char* name;
    platform::ItemIdentifier item;
    platform::ItemIdentifier parent;
  };
  // Each case spoils one identifier and keeps the other well formed, so both are shown to be
  // checked.
  const Case cases[] = {
      {"item", platform::ItemIdentifier{"otro:1"}, id(kMine)},
      {"parent", id(mine("informe.txt")), platform::ItemIdentifier{"path:%%%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = std::make_shared<const runtime::TemplateItem>(c.item, c.parent, "resumen.txt",
                                                              platform::UniformType("public.plain-text"));
    const auto outcome = modify(item, "v", std::nullopt);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, Error::fileProvider(fp::kNoSuchItem));
  }
  // The log is not reset between the cases, so this one check covers both.
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
}

// --- conflicts --------------------------------------------------------------------

// The service compares the expected version with the file's and answers a
// mismatch with its conflict code, which reaches the system as "cannot
// synchronize"; the service's file stays as it was.
TEST_F(WriteRequestsTest, StaleExpectedVersionIsCannotSynchronize) {
  // Readable text on purpose: a version whose bytes are not text would be left out of the request,
  // and the service would have nothing to compare.
  const std::string stale = "version-antigua";
  const auto contents = contentsFile("contenido", "segunda version");
  struct Case {
    const char* name;
    // The request is wrapped in a function so that it is sent inside the loop, after the log
    // reset, and not while the table is being built. The functions capture the local variables by
    // reference and must not outlive the test.
    std::function<std::optional<Error>()> send;
    std::vector<std::string> lines;
  };
  // Deletion looks the item up first and so starts with a listing, while a modification starts
  // with the write itself. None of them lists anything after the conflict.
  const Case cases[] = {
      {"rename",
       [&] {
         return modify(handedIn(mine("informe.txt"), kMine, "resumen.txt", "public.plain-text"), stale, std::nullopt)
             .error;
       },
       {moveLine(mine("informe.txt"), mine("resumen.txt"), stale)}},
      {"new contents",
       [&] {
         return modify(handedIn(mine("informe.txt"), kMine, "informe.txt", "public.plain-text"), stale, contents.path)
             .error;
       },
       {uploadLine(mine("informe.txt"), "text/plain", stale, contents.bytes.size())}},
      {"deletion",
       [&] { return remove(id(mine("informe.txt")), stale); },
       {listLine(kMine), deleteLine(mine("informe.txt"), stale)}},
  };
  // The drive is not restored between cases, because a refused write must leave it untouched. The
  // checks at the end of each pass confirm that for the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLog();
    const auto error = c.send();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, Error::fileProvider(fp::kCannotSynchronize)) << error->description();
    EXPECT_TRUE(error->hasEmptyUserInfo());
    EXPECT_EQ(logLines(), c.lines);
    EXPECT_EQ(bytesOnService(mine("informe.txt")), "primera version");
    EXPECT_FALSE(existsOnService(mine("resumen.txt")));
    expectIntact(contents);
  }
}

// --- deletion ----------------------------------------------------------------------

struct DeleteCase {
  const char* name;
  const char* path;  // below "Mis archivos"
  bool folder;
  // When false, the test hands in a base version that is not valid UTF-8.
  bool utf8BaseVersion;
  platform::DeleteItemOptions options;
  friend void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }
};

class DeleteTest : public WriteRequestsTest, public testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, LooksUpThenDeletesWithOneRequest) {
  const auto& c = GetParam();
  const std::string path = mine(c.path);
  const std::string listedVersion = contentVersionOf(path);
  resetLog();

  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so this version is not
  // text and must be left out. A folder's listed version is handed in as well, yet must not appear
  // in the request either.
  const auto error = remove(id(path), c.utf8BaseVersion ? listedVersion : std::string("\xc3\x28", 2), c.options);

  ASSERT_FALSE(error) << error->description();
  const std::optional<std::string> expected =
      c.folder || !c.utf8BaseVersion ? std::nullopt : std::optional(listedVersion);
  EXPECT_EQ(logLines(), (std::vector<std::string>{listLine(kMine), deleteLine(path, expected)}));
  EXPECT_FALSE(existsOnService(path));
}

// FolderRecursively expects the same line as FolderWithContents. The option adds no member to the
// request, and any extra member would show in the log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteTest,
    testing::Values(DeleteCase{"File", "informe.txt", false, true, {}},
                    DeleteCase{"FileWithNonTextBaseVersion", "informe.txt", false, false, {}},
                    // One request for the folder itself, whatever its contents and the options.
                    DeleteCase{"FolderWithContents", "Proyecto A", true, true, {}},
                    DeleteCase{
                        "FolderRecursively", "Proyecto A", true, true, {platform::DeleteItemOptions::kRecursive}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteRequestsTest, DeletingAnItemTheServiceNoLongerListsSendsNoDelete) {
  // Read while the file is still listed, so the version is genuine and the failure comes from the
  // missing item alone.
  const std::string version = contentVersionOf(mine("informe.txt"));
  // Renamed on the service behind the system's back: the old identifier names nothing.
  rename(mine("informe.txt"), mine("renombrado.txt"));
  resetLog();

  const auto error = remove(id(mine("informe.txt")), version);

  ASSERT_TRUE(error);
  EXPECT_EQ(*error, Error::fileProvider(fp::kNoSuchItem));
  // The lookup ends the request. The delete is not sent, so the file living on under its new name
  // is not touched.
  EXPECT_EQ(logLines(), std::vector<std::string>{listLine(kMine)});
  EXPECT_EQ(bytesOnService(mine("renombrado.txt")), "primera version");
}

TEST_F(WriteRequestsTest, DeletionRefusedByTheFolderPolicyIsPassedOn) {
  // A fixed second-level folder is listed but cannot be deleted.
  const auto error = remove(id(kMine), "v");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(error->localizedDescription, "Esta carpeta no se puede eliminar.");
  // The lookup lists the parent, here the top folder. The base version "v" is valid text but is
  // still left out, because the item is a folder.
  EXPECT_EQ(logLines(), (std::vector<std::string>{listLine(kTop), deleteLine(kMine, std::nullopt)}));
  EXPECT_TRUE(isFolderOnService(kMine));
}

TEST_F(WriteRequestsTest, WithoutASessionEveryWriteIsNotAuthenticated) {
  // Everything else handed in below is well formed, so the missing session is the only reason to
  // fail.
  removeSession();
  const auto contents = contentsFile("contenido", "x");
  const Error notAuthenticated = Error::fileProvider(fp::kNotAuthenticated);
  EXPECT_EQ(create(creationTemplate(kMine, "a.txt", std::nullopt), contents.path).error, notAuthenticated);
  EXPECT_EQ(modify(handedIn(mine("informe.txt"), kMine, "b.txt", std::nullopt), "v", std::nullopt).error,
            notAuthenticated);
  EXPECT_EQ(remove(id(mine("informe.txt")), "v"), notAuthenticated);
  // Even the lookup that normally opens a deletion is not sent, so the session is checked before
  // any request goes out.
  EXPECT_EQ(logLines(), std::vector<std::string>{});
  expectIntact(contents);
}

}  // namespace
}  // namespace extension_writes_test
