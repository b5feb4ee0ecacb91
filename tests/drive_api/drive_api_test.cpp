/*
 * Exercises the client's list, folder, move, remove, descriptor, upload and download calls and
 * checks both ends: the result or error the caller gets and the request the service logged. Most
 * tests use the fixture's running service; a canned fault or a raw socket server supplies answers
 * it would not give by itself. The session file is shared state that the client reads again for a
 * call, so a test changes the base URL or headers by writing a new one. The request log is shared
 * as well and keeps growing, so counts and indexes depend on the order of calls and on where
 * resetLog() is called.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../url_session/raw_http_server.h"
#include "forwarding_file_system.h"
#include "redacted_header.h"
#include "service_fixture.h"

namespace drive_api_test {
namespace {

using platform::Error;
namespace fp = platform::fileprovider_error;
namespace cocoa = platform::cocoa_error;
namespace url = platform::url_error;

constexpr char kList[] = "/api/desktop-drive/list";
constexpr char kFolder[] = "/api/desktop-drive/folder";
constexpr char kUpload[] = "/api/desktop-drive/file";
// The text expected when an envelope reports failure without an "error" member, or success without
// the result the call needs. An empty "error" is kept as an empty text and does not become this
// one.
constexpr char kDefaultMessage[] = "No se pudo acceder a Kestro.";

class DriveApiTest : public ServiceTest {};

// Without a description the text is not checked at all, which differs from passing "", where the
// text must be empty. The ASSERT ends this helper and not the test, so a caller's later steps
// still run after a failure here.
template <typename T>
void expectError(const platform::Result<T>& result, std::string_view domain, std::int64_t code,
                 std::optional<std::string> description = std::nullopt, const std::string& context = {}) {
  ASSERT_FALSE(result) << context;
  EXPECT_EQ(result.error().domain, domain) << context << ": " << result.error().description();
  EXPECT_EQ(result.error().code, code) << context << ": " << result.error().description();
  if (description) {
    EXPECT_EQ(result.error().localizedDescription, description) << context;
  }
}

// The request frame: POST to the API path, "x-desktop-platform: mac", the
// session's headers, a compact JSON body; the root is listed as "".
TEST_F(DriveApiTest, ListOfTheRootSendsTheFrameAndDecodesTheEntries) {
  auto entries = list("");
  ASSERT_TRUE(entries) << entries.error().description();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "Kestro");
  EXPECT_TRUE((*entries)[0].isDirectory());

  auto mine = list("Kestro");
  ASSERT_TRUE(mine);
  // The same four entries of this folder are what the concurrency test counts on.
  EXPECT_EQ(mine->size(), 4u);

  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, kList);
  EXPECT_EQ(log[0].body, R"({"path":""})");
  EXPECT_EQ(log[0].headers.at("x-desktop-platform"), "mac");
  // The log holds this value in redacted form, so the expected value goes through the same
  // function before they are compared.
  EXPECT_EQ(log[0].headers.at("authorization"), redactedHeader(kAuthValue));
  EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(log[1].body, R"({"path":"Kestro"})");
}

// Only the scheme, host and port of the base URL count: "/prefix/folder/" is dropped, so the
// request goes to kList itself and not to a path below the prefix.
TEST_F(DriveApiTest, ABaseUrlPathIsReplacedByTheApiPath) {
  writeSession(service_->baseUrl() + "/prefix/folder/", {{kAuthName, kAuthValue}});
  ASSERT_TRUE(list(""));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].path, kList);
}

// A session header replaces "x-desktop-platform"; the call's content type
// replaces a session header of that name.
TEST_F(DriveApiTest, LaterHeadersReplaceEarlierOnesWithoutRegardToCase) {
  // The names are written in mixed case so that a case-sensitive merge would show. Headers apply
  // in the order default, session, call: "linux" replaces the default "mac", and the call's
  // "application/json" then replaces the session's "text/plain".
  writeSession(service_->baseUrl(),
               {{kAuthName, kAuthValue}, {"X-Desktop-Platform", "linux"}, {"Content-Type", "text/plain"}});
  ASSERT_TRUE(list(""));
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.at("x-desktop-platform"), "linux");
  EXPECT_EQ(log[0].headers.at("content-type"), "application/json");
}

// The same client object makes all these calls, so a session kept from an earlier call would show
// up as a request sent after the removal, or as a missing x-session header at the end.
TEST_F(DriveApiTest, TheSessionIsReadAgainForEveryCall) {
  ASSERT_TRUE(list(""));
  // Removed: the next call is not authenticated and sends nothing.
  ASSERT_TRUE(drive_core::DriveConfigStore::remove(domain_));
  expectError(list(""), platform::kFileProviderErrorDomain, fp::kNotAuthenticated);
  expectError(createFolder(mine_ + "/x"), platform::kFileProviderErrorDomain, fp::kNotAuthenticated);
  // Still the one request from before the removal: neither refused call got as far as the service.
  EXPECT_EQ(requests().size(), 1u);
  // A new session: its headers are used at once.
  writeSession(service_->baseUrl(), {{kAuthName, kAuthValue}, {"x-session", "second"}});
  ASSERT_TRUE(list(""));
  const auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].headers.at("x-session"), redactedHeader("second"));
}

// The file is well-formed JSON that has a base URL and nothing else, so the failure is a missing
// value and not a syntax error. It must reach the caller as it is, and not be turned into "not
// authenticated" as a removed session is.
TEST_F(DriveApiTest, AMalformedSessionFileFailsWithItsDecodingError) {
  const auto path = drive_core::DriveConfigStore::filePath(domain_, false).value();
  writeFile(path, R"({"baseUrl":"http://127.0.0.1:1"})");
  auto result = list("");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, platform::kCocoaErrorDomain);
  EXPECT_EQ(result.error().code, cocoa::kCoderValueNotFound);
  EXPECT_TRUE(requests().empty());
}

// Every row of the status and envelope mapping, for the typed call (list) and
// the untyped one (createFolder), answered by the real service's fault hook.
TEST_F(DriveApiTest, StatusAndEnvelopeMapping) {
  // The description is compared only where it is set; the other expectations settle for domain and
  // code.
  struct Expect {
    std::string domain;  // empty: success
    std::int64_t code = 0;
    std::optional<std::string> description = std::nullopt;
  };
  const Expect ok{};
  const Expect notAuthenticated{std::string(platform::kFileProviderErrorDomain), fp::kNotAuthenticated};
  const Expect unreachable{std::string(platform::kFileProviderErrorDomain), fp::kServerUnreachable};
  const Expect conflict{std::string(platform::kFileProviderErrorDomain), fp::kCannotSynchronize};
  const Expect defaultMessage{std::string(platform::kCocoaErrorDomain), cocoa::kFileReadUnknown, kDefaultMessage};
  const Expect keyNotFound{std::string(platform::kCocoaErrorDomain), cocoa::kCoderValueNotFound};
  const Expect mismatch{std::string(platform::kCocoaErrorDomain), cocoa::kCoderReadCorrupt};
  const Expect notJson{std::string(platform::kCocoaErrorDomain), cocoa::kPropertyListReadCorrupt};
  // Shares its domain and code with defaultMessage, so the description is the one thing that tells
  // the service's own text from the built-in one.
  auto message = [](std::string text) {
    return Expect{std::string(platform::kCocoaErrorDomain), cocoa::kFileReadUnknown, std::move(text)};
  };
  const std::string success = R"({"success":true,"result":[]})";
  struct Row {
    int status;
    std::string body;
    Expect typed;
    Expect untyped;
  };
  // 401, 403 and 5xx are decided by status, even over a body that says success, while 404 and 302
  // are decided by the body. The typed call also decodes "result", so a wrong shape or a size of
  // 1.5 fails it and leaves the untyped call successful. Text that is not JSON is
  // kCoderReadCorrupt for the typed call and kPropertyListReadCorrupt for the untyped one; a
  // second closing brace after a complete envelope counts as such text.
  const Row rows[] = {
      {401, success, notAuthenticated, notAuthenticated},
      {403, success, notAuthenticated, notAuthenticated},
      {500, success, unreachable, unreachable},
      {503, success, unreachable, unreachable},
      {404, R"({"success":false,"error":"No existe la carpeta."})", message("No existe la carpeta."),
       message("No existe la carpeta.")},
      {200, R"({"success":false,"error":"No existe la carpeta."})", message("No existe la carpeta."),
       message("No existe la carpeta.")},
      {409, R"({"success":false,"code":"desktopDriveConflict","error":"x"})", conflict, conflict},
      {200, R"({"success":false,"code":"DesktopDriveConflict","error":"x"})", message("x"), message("x")},
      {200, R"({"success":false,"error":""})", message(""), message("")},
      {200, R"({"success":false})", defaultMessage, defaultMessage},
      {200, R"({"success":true})", defaultMessage, ok},
      {200, R"({"success":true,"result":null})", defaultMessage, ok},
      {200, R"({"success":true,"result":{"unused":1}})", mismatch, ok},
      {200, R"([1,2])", mismatch, defaultMessage},
      {200, R"({"result":[]})", keyNotFound, defaultMessage},
      {200, R"({"success":"yes","result":[]})", mismatch, defaultMessage},
      {200, R"({"success":false,"error":5})", mismatch, defaultMessage},
      {200, "<html>not json</html>", mismatch, notJson},
      {200, R"({"success":true,"result":[]}})", mismatch, notJson},
      {200, R"({"success":true,"result":[]}]})", mismatch, notJson},
      {200, "", mismatch, notJson},
      {302, "", mismatch, notJson},
      {200, R"({"success":true,"result":[{"path":"a","name":"a","type":"file"}]})", keyNotFound, ok},
      {200, R"({"success":true,"result":[{"path":"a","name":"a","type":"file","mediaType":"m","size":1.5}]})", mismatch,
       ok},
  };
  for (const Row& row : rows) {
    const std::string context = std::to_string(row.status) + " " + row.body;
    for (const bool typed : {true, false}) {
      // Set again for each of the two calls, because they go to different API paths.
      fault(typed ? kList : kFolder, row.status, row.body);
      const Expect& expected = typed ? row.typed : row.untyped;
      platform::Status outcome = platform::ok();
      if (typed) {
        auto result = list(mine_);
        // The list result has a type of its own, so its error is carried over into a Status and
        // both calls can share the checks below.
        if (!result) outcome = platform::fail(result.error());
      } else {
        outcome = createFolder(mine_ + "/new");
      }
      if (expected.domain.empty()) {
        EXPECT_TRUE(outcome) << context << (outcome ? "" : outcome.error().description());
      } else {
        expectError(outcome, expected.domain, expected.code, expected.description,
                    context + (typed ? " (typed)" : " (untyped)"));
      }
    }
  }
  // A successful empty result decodes to no entries.
  fault(kList, 200, success);
  // No row above expects the typed call to succeed, so this is the check that the mapping also
  // lets a good envelope through.
  auto empty = list(mine_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DriveApiTest, FileDescriptorsAreDecodedStrictly) {
  const std::string path = mine_ + "/a.txt";
  writeFile(onDisk(path), "hello");
  auto descriptor = file(path);
  ASSERT_TRUE(descriptor) << descriptor.error().description();
  EXPECT_EQ(descriptor->size, 5);
  EXPECT_TRUE(descriptor->url.starts_with("http://"));

  // The first three bodies each lack one member: url, size, then mediaType. The last has all
  // three, but its URL does not parse. Each must fail as a whole instead of giving a descriptor
  // with a gap.
  const char* bad[] = {
      R"({"success":true,"result":{"size":1,"mediaType":"m"}})",
      R"({"success":true,"result":{"url":"http://h/d","mediaType":"m"}})",
      R"({"success":true,"result":{"url":"http://h/d","size":1}})",
      R"({"success":true,"result":{"url":"not a url","size":1,"mediaType":"m"}})",
  };
  for (const char* body : bad) {
    fault("/api/desktop-drive/file-url", 200, body);
    auto result = file(path);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().domain, platform::kCocoaErrorDomain) << body;
  }
}

// The mutation bodies: "platform" is "mac"; the expected version is a string
// member when given and no member at all otherwise.
TEST_F(DriveApiTest, MutationsSendTheirBodiesAndChangeTheDrive) {
  ASSERT_TRUE(createFolder(mine_ + "/Nueva"));
  EXPECT_TRUE(std::filesystem::is_directory(onDisk(mine_ + "/Nueva")));
  ASSERT_TRUE(move(mine_ + "/Nueva", mine_ + "/Renombrada"));
  EXPECT_TRUE(std::filesystem::is_directory(onDisk(mine_ + "/Renombrada")));
  ASSERT_TRUE(remove(mine_ + "/Renombrada"));
  EXPECT_FALSE(std::filesystem::exists(onDisk(mine_ + "/Renombrada")));

  writeFile(onDisk(mine_ + "/v.txt"), "v");
  auto entries = list(mine_);
  ASSERT_TRUE(entries);
  // The folder was created, renamed and removed again, so v.txt is the one entry left and front()
  // below is sure to be it.
  ASSERT_EQ(entries->size(), 1u);
  const auto version = entries->front().vaultFileVersionId;
  ASSERT_TRUE(version);
  ASSERT_TRUE(move(mine_ + "/v.txt", mine_ + "/w.txt", std::string(*version)));
  // The version does not match the file's, so the service refuses the removal and the client
  // reports a conflict instead of a plain message.
  expectError(remove(mine_ + "/w.txt", "stale-version"), platform::kFileProviderErrorDomain, fp::kCannotSynchronize);

  const auto log = requests();
  // Create, move, remove, list, move, remove. The refused removal is logged too, and index 3 is
  // the list call, whose body is not compared here.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].body, R"({"path":")" + mine_ + R"(/Nueva","platform":"mac"})");
  EXPECT_EQ(log[1].body, R"({"sourcePath":")" + mine_ + R"(/Nueva","destinationPath":")" + mine_ +
                             R"(/Renombrada","platform":"mac"})");
  EXPECT_EQ(log[2].body, R"({"path":")" + mine_ + R"(/Renombrada","platform":"mac"})");
  EXPECT_EQ(log[4].body, R"({"sourcePath":")" + mine_ + R"(/v.txt","destinationPath":")" + mine_ +
                             R"(/w.txt",)"
                             R"("platform":"mac","expectedVaultFileVersionId":")" +
                             std::string(*version) + R"("})");
  EXPECT_EQ(log[5].body,
            R"({"path":")" + mine_ + R"(/w.txt","platform":"mac","expectedVaultFileVersionId":"stale-version"})");
  for (const auto& request : log) EXPECT_EQ(request.headers.at("content-type"), "application/json");
}

TEST_F(DriveApiTest, UploadStreamsTheFileWithItsHeaders) {
  const std::string local = home_.path() + "/contents.bin";
  // 3 MiB and 17 bytes, so the size is no round number of blocks. The pattern repeats every 251
  // bytes, which does not divide a power of two, so a lost or swapped block of such a size would
  // change the contents.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  writeFile(local, bytes);

  auto first = upload(mine_ + "/informe.pdf", local, "application/pdf");
  ASSERT_TRUE(first) << first.error().description();
  ASSERT_TRUE(first->vaultFileVersionId);
  EXPECT_EQ(readFile(onDisk(mine_ + "/informe.pdf")), bytes);
  EXPECT_EQ(readFile(local), bytes);  // the source is left as it was

  // The first upload's version is current here, so this succeeds and replaces it, although the
  // bytes are the same. The third upload names that version again, and by then it is stale and
  // must be refused.
  auto second = upload(mine_ + "/informe.pdf", local, "application/pdf", *first->vaultFileVersionId);
  ASSERT_TRUE(second) << second.error().description();
  expectError(upload(mine_ + "/informe.pdf", local, "application/pdf", *first->vaultFileVersionId),
              platform::kFileProviderErrorDomain, fp::kCannotSynchronize);

  const auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, kUpload);
  EXPECT_EQ(log[0].headers.at("x-drive-path"), mine_ + "/informe.pdf");
  EXPECT_EQ(log[0].headers.at("content-type"), "application/pdf");
  EXPECT_EQ(log[0].headers.at("x-desktop-platform"), "mac");
  EXPECT_EQ(log[0].headers.at("authorization"), redactedHeader(kAuthValue));
  // With no expected version the header is left out altogether, not sent empty.
  EXPECT_FALSE(log[0].headers.contains("x-drive-expected-version-id"));
  EXPECT_EQ(log[0].bodySize, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(log[1].headers.at("x-drive-expected-version-id"), *first->vaultFileVersionId);
}

// The upload goes by the same envelope rules as the typed calls, but its version id is optional:
// an empty result object is a success without a version, while a missing result is an error with
// the default message.
TEST_F(DriveApiTest, UploadEnvelopeAndTransportRows) {
  const std::string local = home_.path() + "/small.txt";
  writeFile(local, "abc");
  fault(kUpload, 200, R"({"success":true,"result":{}})");
  auto empty = upload(mine_ + "/s.txt", local, "text/plain");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->vaultFileVersionId);
  fault(kUpload, 200, R"({"success":true})");
  expectError(upload(mine_ + "/s.txt", local, "text/plain"), platform::kCocoaErrorDomain, cocoa::kFileReadUnknown,
              kDefaultMessage);
  // The body claims success, so this passes only if the status is looked at first.
  fault(kUpload, 401, R"({"success":true,"result":{}})");
  expectError(upload(mine_ + "/s.txt", local, "text/plain"), platform::kFileProviderErrorDomain, fp::kNotAuthenticated);
  fault(kUpload, 502, "");
  expectError(upload(mine_ + "/s.txt", local, "text/plain"), platform::kFileProviderErrorDomain,
              fp::kServerUnreachable);
  // The faulted uploads above were logged; without this the empty log expected below would prove
  // nothing about the missing file.
  resetLog();
  // A local file that cannot be read is the transport's error; nothing is sent.
  expectError(upload(mine_ + "/s.txt", home_.path() + "/missing.txt", "text/plain"), platform::kURLErrorDomain,
              url::kFileDoesNotExist);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DriveApiTest, DownloadReplacesTheDestinationWithoutSessionHeaders) {
  const std::string path = mine_ + "/d.bin";
  const std::string bytes(1024 * 1024 + 3, 'q');
  writeFile(onDisk(path), bytes);
  const std::string destination = home_.path() + "/out.bin";
  writeFile(destination, "old contents");

  auto descriptor = file(path);
  ASSERT_TRUE(descriptor);
  // Drops the descriptor request from the log, so that the single entry expected below is the
  // download itself.
  resetLog();
  ASSERT_TRUE(download(descriptor->url, destination));
  EXPECT_EQ(readFile(destination), bytes);

  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_FALSE(log[0].headers.contains("authorization"));
  EXPECT_FALSE(log[0].headers.contains("x-desktop-platform"));

  // Without a session the plain GET still works: it never reads the session.
  ASSERT_TRUE(drive_core::DriveConfigStore::remove(domain_));
  // With the old file gone, this download also covers a destination that does not exist yet, where
  // the first one replaced a file.
  std::filesystem::remove(destination);
  ASSERT_TRUE(download(descriptor->url, destination));
  EXPECT_EQ(readFile(destination), bytes);
}

// The new contents take the old file's place in one rename. A file system
// whose rename fails there (as a crash at that step would end it) still has
// the old file whole, and no temporary file beside it.
TEST_F(DriveApiTest, ADownloadThatCannotTakeTheOldFilesPlaceLeavesItWhole) {
  // Passes everything on except the two operations that can put a file in place. Both fail, so the
  // test does not depend on which of them a download uses.
  class RenamesFail : public ForwardingFileSystem {
   public:
    platform::Status moveItem(const std::string&, const std::string&) override { return crash(); }
    platform::Status replaceItem(const std::string&, const std::string&) override { return crash(); }

   private:
    static platform::Status crash() {
      return platform::fail(Error::cocoa(cocoa::kFileWriteUnknown, "the rename did not happen"));
    }
  };
  const std::string path = mine_ + "/d.bin";
  writeFile(onDisk(path), "new contents");
  const std::string folder = home_.path() + "/replace";
  std::filesystem::create_directories(folder);
  // A folder of its own, so that the count at the end sees just this file and whatever the
  // download may have left beside it.
  const std::string destination = folder + "/out.bin";
  writeFile(destination, "old contents");
  auto descriptor = file(path);
  ASSERT_TRUE(descriptor);
  {
    // The object is not handed to the call; it has its effect by being alive. The inner scope ends
    // that effect before the destination is looked at.
    RenamesFail files;
    expectError(download(descriptor->url, destination), platform::kCocoaErrorDomain, cocoa::kFileWriteUnknown);
  }
  EXPECT_EQ(readFile(destination), "old contents");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

// Each failing status of a download is a row of the fault matrix's download
// table; here, what a failure leaves outside the destination's folder.
TEST_F(DriveApiTest, DownloadFailuresLeaveTheDestinationAlone) {
  const std::string path = mine_ + "/d.txt";
  writeFile(onDisk(path), "new");
  auto descriptor = file(path);
  ASSERT_TRUE(descriptor);
  const std::string destination = home_.path() + "/keep.txt";
  writeFile(destination, "keep me");
  // The descriptor's URL begins with the service's base URL; cutting that off leaves the path,
  // which is what a fault is set on.
  const std::string downloadPath = descriptor->url.substr(service_->baseUrl().size());

  fault(downloadPath, 404, "gone");
  expectError(download(descriptor->url, destination), platform::kFileProviderErrorDomain, fp::kServerUnreachable);
  EXPECT_EQ(readFile(destination), "keep me");

  // A destination whose folder does not exist: the file manager's error.
  auto missingFolder = download(descriptor->url, home_.path() + "/no/such/folder/f.txt");
  // The domain tells the two failures apart: if the 404 were still being answered, the error would
  // be a File Provider one.
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().domain, platform::kCocoaErrorDomain);

  // No temporary download is left behind by any of these.
  for (const auto& item : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // The temporary directory is shared with the rest of the machine, so a file counts only if it
    // has the download prefix and was written in the last 30 seconds. Leftovers of an earlier run
    // do not fail the test.
    EXPECT_FALSE(item.path().filename().string().starts_with("kestro-download-") &&
                 std::filesystem::last_write_time(item) >
                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30))
        << item.path();
  }
}

TEST_F(DriveApiTest, TransportFailuresArePassedThrough) {
  // A service of its own, stopped below to leave a closed port.
  const std::string ownRoot = home_.path() + "/own";
  std::filesystem::create_directories(ownRoot);
  DevserviceProcess own(ownRoot, {"--control"});
  // Copied now because the address is needed again after the service has stopped.
  const std::string base = own.baseUrl();
  {
    RawHttpServer notHttp("this is not HTTP\r\n\r\n");
    writeSession(notHttp.baseUrl(), {});
    expectError(list(""), platform::kURLErrorDomain, url::kBadServerResponse);
  }
  writeSession(base, {{kAuthName, kAuthValue}});
  // The fault goes to this test's own service, so it needs a control client for that address; the
  // fixture's control() belongs to the other service.
  ASSERT_EQ(DevserviceControl(base).setFault(Fault::dropping("/api/desktop-drive/list")), 200);
  auto dropped = list("");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().domain, platform::kURLErrorDomain);
  // Either code is accepted for a connection that closes without an answer.
  EXPECT_TRUE(dropped.error().code == url::kNetworkConnectionLost || dropped.error().code == url::kBadServerResponse)
      << dropped.error().description();

  // A URL that parses but has another scheme and a text that is no URL end with the same code. The
  // file: URL below matters in its own right: a download must not turn into a read of a local
  // file.
  writeSession("ftp://127.0.0.1/", {});
  expectError(list(""), platform::kURLErrorDomain, url::kUnsupportedURL);
  writeSession("not a url", {});
  expectError(list(""), platform::kURLErrorDomain, url::kUnsupportedURL);
  expectError(download("file:///etc/passwd", home_.path() + "/x"), platform::kURLErrorDomain, url::kUnsupportedURL);

  // Nothing listens on the port any more, so both calls fail while connecting. The session has to
  // be written again because the last one held no usable URL.
  own.stop();
  writeSession(base, {{kAuthName, kAuthValue}});
  expectError(list(""), platform::kURLErrorDomain, url::kCannotConnectToHost);
  expectError(download(base + "/download/x", home_.path() + "/x"), platform::kURLErrorDomain,
              url::kCannotConnectToHost);
}

// Header injection: nothing with a line break or NUL in a header, and no
// header name that is not a token, is ever sent.
TEST_F(DriveApiTest, LineBreaksAndNulInHeadersOrPathsAreRefusedBeforeSending) {
  const std::string local = home_.path() + "/small.txt";
  writeFile(local, "abc");
  struct Row {
    std::map<std::string, std::string> headers;
    const char* what;
  };
  // Three rows spoil a header's value and three its name. The session file itself is readable in
  // each case; the refusal comes when the client builds its request.
  const Row sessions[] = {
      {{{kAuthName, std::string(kAuthValue) + "\r\nx-injected: 1"}}, "CR LF in a value"},
      {{{kAuthName, std::string(kAuthValue) + "\nx-injected: 1"}}, "LF in a value"},
      {{{kAuthName, std::string(kAuthValue) + std::string(1, '\0')}}, "NUL in a value"},
      {{{"x-bad name", "v"}}, "space in a name"},
      {{{"x-bad:name", "v"}}, "colon in a name"},
      {{{"x-bad\r\nname", "v"}}, "line break in a name"},
  };
  for (const Row& row : sessions) {
    writeSession(service_->baseUrl(), row.headers);
    auto listed = list("");
    ASSERT_FALSE(listed) << row.what;
    EXPECT_EQ(listed.error().domain, platform::kCocoaErrorDomain) << row.what;
    EXPECT_EQ(listed.error().code, cocoa::kFileReadUnknown) << row.what;
    ASSERT_TRUE(listed.error().localizedDescription) << row.what;
    // The error must not repeat the refused header, whose value may be a credential.
    EXPECT_EQ(listed.error().localizedDescription->find("x-injected"), std::string::npos);
    EXPECT_FALSE(upload(mine_ + "/s.txt", local, "text/plain")) << row.what;
    EXPECT_FALSE(createFolder(mine_ + "/n")) << row.what;
  }
  writeSession(service_->baseUrl(), {{kAuthName, kAuthValue}});
  // The last path is built with an explicit length: "/a\0b" is 4 characters, and without the 4 the
  // string would end at the NUL as a harmless "/a".
  for (const std::string& bad : {mine_ + "/a\r\nx-injected: 1", mine_ + "/a\nb", mine_ + std::string("/a\0b", 4)}) {
    auto refused = upload(bad, local, "text/plain");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain, platform::kCocoaErrorDomain);
    EXPECT_NE(refused.error().localizedDescription->find("line break or NUL"), std::string::npos);
  }
  // The media type and the expected version are sent as upload headers too, so they are held to
  // the same rule as the path.
  EXPECT_FALSE(upload(mine_ + "/ok.txt", local, "text/plain\r\nx-injected: 1"));
  EXPECT_FALSE(upload(mine_ + "/ok.txt", local, "text/plain", "v\n1"));
  // These paths travel in a JSON body and not in a header, yet a NUL is refused there as well.
  EXPECT_FALSE(list(std::string("a\0b", 3)));
  EXPECT_FALSE(move(mine_ + "/a", std::string("a\0b", 3)));
  // Covers all the calls above at once: each was refused before a request went out, so the log is
  // still empty.
  EXPECT_TRUE(requests().empty());

  // In a JSON body a line break is escaped, so such a name is sent intact.
  ASSERT_TRUE(createFolder(mine_ + "/line\nbreak"));
  ASSERT_EQ(requests().size(), 1u);
  // In the raw string, \n stands for two characters, a backslash and an n, which is the escaped
  // form expected in the body.
  EXPECT_EQ(requests()[0].body, R"({"path":")" + mine_ + R"(/line\nbreak","platform":"mac"})");
}

// A redirect is handed back, never followed: the session's headers cannot
// reach another origin.
TEST_F(DriveApiTest, RedirectsAreNotFollowedToAnotherOrigin) {
  const std::string otherRoot = home_.path() + "/other";
  std::filesystem::create_directories(otherRoot);
  DevserviceProcess other(otherRoot, {"--control"});
  // The Location names the list path of a second, working service, so a followed redirect would be
  // answered there and appear in its log. The body is empty, which the list call reports as
  // undecodable, while the download goes by the status.
  RawHttpServer redirector("HTTP/1.1 302 Found\r\nLocation: " + other.baseUrl() + kList +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  writeSession(redirector.baseUrl(), {{kAuthName, kAuthValue}});
  auto listed = list("");
  expectError(listed, platform::kCocoaErrorDomain, cocoa::kCoderReadCorrupt);
  expectError(download(redirector.baseUrl() + "/download/x", home_.path() + "/r"), platform::kFileProviderErrorDomain,
              fp::kServerUnreachable);
  // The server closes after each answer, so the count equals the number of requests: one for the
  // list, one for the download, and no repeats.
  EXPECT_EQ(redirector.connections(), 2);
  EXPECT_TRUE(requests(other).empty());
}

}  // namespace
}  // namespace drive_api_test
