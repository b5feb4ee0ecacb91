/*
 * Exercises session-read, session-write and session-delete through the host tool, and looks at the
 * outcome a second way, directly through libsecret, to see labels and attributes that the commands
 * do not print. The KeychainCommandTest tests share one running Secret Service and keep apart by
 * account name; they are skipped when none was set up for them. The remaining tests arrange their
 * own surroundings: no reachable bus, an account that is not text, and a private service whose
 * keyring gets locked.
 */
#include <libsecret/secret.h>

#include <filesystem>
#include <random>

#include "host_fixture.h"

namespace {

// Derived from the host's bundle identifier, so it changes together with that constant.
const std::string kService = "local." + std::string(drive_core::hostBundleIdentifier) + ".desktop-session";
// Compared whole, final newline included, so any additional output on the error stream fails the
// test too.
const std::string kNotAvailable =
    "Error Domain=NSOSStatusErrorDomain Code=-25291 \"No keychain is available: no Secret Service answered on the "
    "D-Bus session bus.\"\n";
const std::string kLocked =
    "Error Domain=NSOSStatusErrorDomain Code=-25308 \"User interaction is not allowed: the keyring is locked.\"\n";

// One item as the Secret Service holds it.
struct StoredItem {
  std::string label;
  std::string service;
};

// The items of an account, read straight from the Secret Service.
std::vector<StoredItem> storedItems(const std::string& account) {
  // The search uses the account alone, not the service. An item stored under a wrong service, or a
  // second item for the account, is therefore returned as well and upsets the count or the
  // comparison.
  std::vector<StoredItem> found;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) {
    ADD_FAILURE() << "no Secret Service";
    return found;
  }
  // The table has no destroy functions, so it neither copies nor frees its keys and values;
  // `account` has to outlive it. The casts only satisfy the signature.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  // SECRET_SEARCH_ALL asks for every match where the default is a single one, which is what makes
  // counting items meaningful. The unlock flag lets locked items be opened as part of the search.
  GList* items = secret_service_search_sync(service, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    gchar* label = secret_item_get_label(item);
    GHashTable* itemAttributes = secret_item_get_attributes(item);
    // This pointer belongs to the attribute table, so its text is copied into the result before
    // the table is released. The label is a separate allocation and is freed on its own.
    const auto* itemService = static_cast<const char*>(g_hash_table_lookup(itemAttributes, "service"));
    found.push_back({label ? label : "", itemService ? itemService : ""});
    g_free(label);
    g_hash_table_unref(itemAttributes);
  }
  // The search hands over the list together with a reference to each item, so both are released.
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return found;
}

// Changes the label behind the tool's back, as a keyring manager would, and leaves the stored
// value alone. An account without an item fails the test instead of being ignored.
void relabel(const std::string& account, const std::string& label) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_NE(items, nullptr);
  EXPECT_TRUE(secret_item_set_label_sync(static_cast<SecretItem*>(items->data), label.c_str(), nullptr, &error));
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
}

// Each test works on `account_`, built from the process number and the test's name, such as
// "account-4711-DeletingTwiceSucceeds". Parallel processes and the tests of one run thus stay out
// of each other's items.
class KeychainCommandTest : public HostFixture {
 protected:
  void SetUp() override {
    // getenv() answers null for an unset variable, and a std::string must not be built from null,
    // hence the fallback to "".
    if (std::string(std::getenv("KESTRO_INSIDE_SECRET_SERVICE") ? std::getenv("KESTRO_INSIDE_SECRET_SERVICE") : "") !=
        "1") {
      GTEST_SKIP() << "needs a Secret Service: run under scripts/with-secret-service.sh";
    }
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp, when there may be no service to talk
    // to. The result is ignored on purpose: deleting an item that is already gone counts as
    // success.
    if (!IsSkipped()) host({"session-delete", account_});
  }

  // Tests of one run may share the keyring with other runs: each account is unique.
  std::string account_ =
      "account-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// A missing item is not an error. Empty output is still unambiguous, because session-write refuses
// an empty value.
TEST_F(KeychainCommandTest, ReadingAMissingItemPrintsNothing) {
  const auto run = host({"session-read", account_});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST_F(KeychainCommandTest, TheValueComesBackByteForByte) {
  // 307,200 bytes are more than a pipe usually holds, so the value crosses in several pieces both
  // ways. The fixed seed gives the same bytes on each run.
  std::string large(300 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& byte : large) byte = static_cast<char>(random());
  // The values aim at what text handling would spoil: final newlines, outer spaces, zero bytes and
  // invalid UTF-8. The length of 14 covers the 13 characters written and the literal's own
  // terminator, so that value ends in two zero bytes.
  const std::vector<std::string> values = {"token", "token\n", std::string("\0\xFF\xFE binary\r\n\0", 14),
                                           "  spaced  \n\n", large};
  // One account is used for all the values, so each write after the first is an update of an
  // existing item.
  for (const auto& value : values) {
    // The additional argument must make no difference: the value comes from standard input.
    auto run = host({"session-write", account_, "ignored"}, value);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    run = host({"session-read", account_});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not 300 KiB of random
    // bytes.
    EXPECT_TRUE(run.out == value) << "size " << run.out.size() << " instead of " << value.size();
  }
  // One item all along, with the identity the desktop application looks for.
  const auto items = storedItems(account_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Kestro Desktop Session");
  EXPECT_EQ(items[0].service, kService);
}

TEST_F(KeychainCommandTest, AWriteUpdatesTheItemAndKeepsItsLabel) {
  ASSERT_EQ(host({"session-write", account_}, "first").exitStatus, 0);
  // The user renamed the item: an update must not set the label again.
  relabel(account_, "Renamed by the user");
  const auto run = host({"session-write", account_}, "second");
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(host({"session-read", account_}).out, "second");
  const auto items = storedItems(account_);
  // Still one item: the second write changed the existing one and did not add another beside it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Renamed by the user");
}

TEST_F(KeychainCommandTest, DeletingTwiceSucceeds) {
  ASSERT_EQ(host({"session-write", account_}, "value").exitStatus, 0);
  // The first round removes the item and the second finds none; both must look the same to the
  // caller.
  for (int i = 0; i < 2; ++i) {
    const auto run = host({"session-delete", account_});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(storedItems(account_).empty());
  EXPECT_EQ(host({"session-read", account_}).out, "");
}

TEST_F(KeychainCommandTest, AccountsAreSeparateItems) {
  // The name begins with the whole of `account_`, so a lookup by prefix would mix the two up.
  // TearDown does not know this account, and the test deletes it itself.
  const std::string other = account_ + "-other";
  ASSERT_EQ(host({"session-write", account_}, "mine").exitStatus, 0);
  ASSERT_EQ(host({"session-write", other}, "theirs").exitStatus, 0);
  EXPECT_EQ(host({"session-read", account_}).out, "mine");
  EXPECT_EQ(host({"session-read", other}).out, "theirs");
  ASSERT_EQ(host({"session-delete", other}).exitStatus, 0);
  EXPECT_EQ(host({"session-read", account_}).out, "mine");
}

TEST_F(KeychainCommandTest, InputThatCannotBeAValueIsRefusedAndStoresNothing) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The second input is one byte over the limit of 1048576, the smallest size that is refused for
  // its length.
  const std::vector<Case> cases = {
      {"", errorLine(platform::kCocoaErrorDomain, platform::cocoa_error::kValidationMissingMandatoryProperty)},
      {std::string(1024 * 1024 + 1, 's'),
       "Error Domain=NSCocoaErrorDomain Code=263 \"Standard input is larger than "
       "1048576 bytes.\"\n"},
  };
  for (const auto& c : cases) {
    const auto run = host({"session-write", account_}, c.input);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
    // The account had no item before, so anything found here was stored by a refused write.
    EXPECT_TRUE(storedItems(account_).empty());
  }
}

TEST_F(KeychainCommandTest, TheValueNeverReachesAFileOrTheErrorStream) {
  // Contains the unique account name, so a match in a file can only come from this test.
  const std::string value = "desktop-session-" + account_;
  const auto run = host({"session-write", account_}, value);
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  // A domain command in the same home writes files of its own; none holds the value.
  ASSERT_EQ(host({"ensure", "drive-1", "Kestro"}).exitStatus, 0);
  // The walk covers the state folder too, as it lies inside the home. Directories and other
  // entries without content are passed over.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFileBytes(entry.path()).find(value), std::string::npos) << entry.path();
  }
}

// Without a Secret Service on the bus, every session command fails the same way.
TEST(KeychainUnavailableTest, EveryCommandReportsThatNoKeychainIsAvailable) {
  TempHome home;
  // Two ways of having no bus: an address whose socket does not exist, and no address at all. In
  // the second DISPLAY goes too, because D-Bus can otherwise launch a bus by way of the X display.
  const std::vector<EnvironmentChanges> environments = {
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}},
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt}},
  };
  // Taken by value, since HOME is added to each set and the list is const.
  for (auto env : environments) {
    env["HOME"] = home.path();
    for (const auto& command : {"session-read", "session-write", "session-delete"}) {
      const auto run = runProcess(KESTRO_HOST_EXECUTABLE, {command, "someone"}, "value", env);
      EXPECT_EQ(run.exitStatus, 1) << command;
      EXPECT_EQ(run.out, "") << command;
      EXPECT_EQ(run.err, kNotAvailable) << command;
    }
  }
}

// D-Bus carries only UTF-8: an account that is not text never reaches the bus.
TEST(KeychainParameterTest, AnAccountThatIsNotTextIsABadParameter) {
  TempHome home;
  for (const auto& command : {"session-read", "session-write", "session-delete"}) {
    // In UTF-8 the byte E9 opens a three-byte sequence, so at the end of the text it is invalid.
    // The expected error is the same with or without a running service, so this test needs no
    // skip.
    const auto run = runProcess(KESTRO_HOST_EXECUTABLE, {command, "caf\xE9"}, "value", {{"HOME", home.path()}});
    EXPECT_EQ(run.exitStatus, 1) << command;
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err,
              "Error Domain=NSOSStatusErrorDomain Code=-50 \"One or more parameters passed to a function were not "
              "valid.\"\n")
        << command;
  }
}

// A locked keyring that only the user could unlock: reading, writing and
// deleting all say so, and none pretends the item is missing. Runs in a
// private Secret Service of its own, since locking is keyring-wide.
TEST(KeychainLockedTest, EveryCommandReportsTheLockedKeyring) {
  TempHome home;
  const std::string out = home.path() + "/out";
  std::filesystem::create_directories(out);
  // Exit codes 10 and 11 tell which preparation failed, the first write or the locking. The three
  // commands are expected to fail, so the loop stores each status and output in files instead of
  // stopping, and the script itself ends with 0.
  const std::string script = R"(
    printf first | "$HOST" session-write acc || exit 10
    "$LOCK" || exit 11
    for command in session-read session-write session-delete; do
      printf second | "$HOST" $command acc > "$OUT/$command.out" 2> "$OUT/$command.err"
      echo $? > "$OUT/$command.status"
    done
  )";
  // The marker variable is removed so that this run does not pass for one already inside a
  // service. The paths reach the script as environment variables and not pasted into its text, so
  // spaces in them do no harm.
  const auto run = runProcess("/bin/bash", {KESTRO_WITH_SECRET_SERVICE, "/bin/sh", "-c", script}, {},
                              {{"KESTRO_INSIDE_SECRET_SERVICE", std::nullopt},
                               {"HOME", home.path()},
                               {"HOST", KESTRO_HOST_EXECUTABLE},
                               {"LOCK", KESTRO_LOCK_DEFAULT_KEYRING},
                               {"OUT", out}});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  for (const auto& command : {"session-read", "session-write", "session-delete"}) {
    // The newline comes from echo. This check also proves that the command ran at all:
    // readFileBytes() gives "" for a missing file, so the empty-output check below could not show
    // that.
    EXPECT_EQ(readFileBytes(out + "/" + command + ".status"), "1\n") << command;
    EXPECT_EQ(readFileBytes(out + "/" + command + ".out"), "") << command;
    EXPECT_EQ(readFileBytes(out + "/" + command + ".err"), kLocked) << command;
  }
}

}  // namespace
