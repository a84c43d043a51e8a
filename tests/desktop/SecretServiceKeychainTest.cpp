/*
 * Tests the Secret Service keychain against a real gnome-keyring-daemon on the session bus, and
 * the preferred keychain that chooses between it and a file store. KeyringDaemon starts the daemon
 * with a home and runtime folder of its own and waits for its bus name; a test skips when no
 * daemon can start. KeychainDiagnostics installs a diagnostic sink for its lifetime so a test can
 * count what the keychain reported. The last test gives the preferred keychain an in-memory store
 * and an availability callback, so the switch from the file store and the one-way move of items
 * are checked without a daemon.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <mutex>

#include "desktop/DesktopTestSupport.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/system/KeychainInMemory.h"
#include "platform/system/KeychainSecretService.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Copies each char into one byte with no terminator, so "one" becomes three bytes; both the items
// and the expected reads are built with it.
std::vector<std::uint8_t> secretBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// The diagnostics reported while it lives.
class KeychainDiagnostics {
 public:
  KeychainDiagnostics() {
    // Each message is appended under mutex_, which count also takes, and the sink that was set
    // before is kept for the destructor.
    previous_ = setDiagnosticSink([this](DiagnosticLevel, std::string_view message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(message);
    });
  }
  // Puts back the earlier sink, so that later reports do not reach this destroyed object.
  ~KeychainDiagnostics() { setDiagnosticSink(previous_); }
  // Counts messages that contain part as a substring; a message counts once however often part
  // occurs in it.
  std::size_t count(const std::string& part) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& m : messages_)
      n += m.find(part) != std::string::npos;
    return n;
  }

 private:
  DiagnosticSink previous_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// A gnome-keyring daemon with only its Secret Service, on the private bus, with its keyrings in a
// folder of its own; unlocked (its login keyring created with a password given on standard
// input) or not.
class KeyringDaemon {
 public:
  // Returns null, with the reason in why, when the binary is missing, the input pipe cannot be
  // made, the child does not spawn, or org.freedesktop.secrets does not appear on the bus within
  // 20 seconds.
  static std::unique_ptr<KeyringDaemon> start(bool unlocked, std::string* why) {
    if (!std::filesystem::exists("/usr/bin/gnome-keyring-daemon")) {
      *why = "gnome-keyring-daemon is not installed";
      return nullptr;
    }
    auto daemon = std::unique_ptr<KeyringDaemon>(new KeyringDaemon);
    const auto& home = daemon->home_.path();
    std::filesystem::create_directories(home / "run");
    // An XDG runtime directory must be accessible to its owner only.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> environment = testsupport::homeEnvironment(home);
    environment.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    environment.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") +
                          std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    // Only the secrets component runs; with --unlock the daemon reads a password from standard
    // input to create and unlock its login keyring.
    std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground",
                                     "--components=secrets"};
    if (unlocked) argv.push_back("--unlock");
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return nullptr;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    daemon->child_ =
        desktoptest::spawnChild(argv, environment, input[0], devnull, devnull, -1, why);
    ::close(devnull);
    ::close(input[0]);
    // The write end is closed after the password, which ends the daemon's standard input.
    if (unlocked) {
      const std::string password = "test password";
      if (::write(input[1], password.data(), password.size()) < 0) *why = "cannot write";
    }
    ::close(input[1]);
    // Checked only after both pipe ends and /dev/null are closed, so an early return leaves none
    // of them open.
    if (!daemon->child_) return nullptr;
    std::string busWhy;
    auto peer = desktoptest::BusPeer::connect(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &busWhy);
    // The daemon registers its name on its own schedule; until the name is there, the keychain
    // would find no Secret Service.
    if (!peer || !peer->waitForName("org.freedesktop.secrets", 20s)) {
      *why = "the keyring daemon did not appear on the bus " + busWhy;
      return nullptr;
    }
    return daemon;
  }

  ~KeyringDaemon() {
    child_.stop();
    // The process's Secret Service proxy belongs to the daemon that ends here.
    secret_service_disconnect();
  }

 private:
  // Private, so a daemon exists only through start, which hands back null rather than a
  // half-started one.
  KeyringDaemon() = default;
  testsupport::TempDir home_;
  desktoptest::Child child_;
};

TEST(SecretServiceKeychainTest, ItemsRoundTripThroughAnUnlockedKeyring) {
  DESKTOP_REQUIRE_BUS();
  std::string why;
  auto daemon = KeyringDaemon::start(true, &why);
  if (!daemon) GTEST_SKIP() << "no keyring daemon: " << why;
  ASSERT_TRUE(SecretServiceKeychain::isAvailable(&why)) << why;

  SecretServiceKeychain keychain;
  const KeychainItem key{"com.glowmark.Test.Beacon", "kBKEncryptionKeyTag",
                         secretBytes("c2VjcmV0")};
  const KeychainItem other{
      "com.glowmark.Test.Beacon", "kBKEncryptionKeyTagAlternate", {0x00, 0xff, 0x10}};
  EXPECT_EQ(keychain.add(key), kKeychainSuccess);
  EXPECT_EQ(keychain.add(other), kKeychainSuccess);
  // A second add for the same service and account is refused rather than overwriting the stored
  // bytes.
  EXPECT_EQ(keychain.add(key), kKeychainDuplicateItem);
  std::vector<std::uint8_t> data;
  EXPECT_EQ(keychain.copyMatching(key.service, key.account, &data), kKeychainSuccess);
  EXPECT_EQ(data, key.data);
  EXPECT_EQ(keychain.copyMatching(other.service, other.account, &data), kKeychainSuccess);
  EXPECT_EQ(data, other.data) << "bytes, not text";
  EXPECT_EQ(keychain.copyMatching("another.service", key.account, &data), kKeychainItemNotFound);

  EXPECT_EQ(keychain.remove(key.service, key.account), kKeychainSuccess);
  EXPECT_EQ(keychain.copyMatching(key.service, key.account, &data), kKeychainItemNotFound);
  EXPECT_EQ(keychain.remove(key.service, key.account), kKeychainItemNotFound);
  EXPECT_EQ(keychain.add(key), kKeychainSuccess);
  // An absent account removes every item of the service, as the two lookups after it show.
  EXPECT_EQ(keychain.remove(key.service, std::nullopt), kKeychainSuccess);
  EXPECT_EQ(keychain.copyMatching(key.service, key.account, &data), kKeychainItemNotFound);
  EXPECT_EQ(keychain.copyMatching(other.service, other.account, &data), kKeychainItemNotFound);
}

// The file store's items move into the Secret Service at the first use; an item the keyring holds
// with other data stays in the file and the keyring's is read.
TEST(SecretServiceKeychainTest, FileItemsMoveIntoAnUnlockedKeyring) {
  DESKTOP_REQUIRE_BUS();
  std::string why;
  auto daemon = KeyringDaemon::start(true, &why);
  if (!daemon) GTEST_SKIP() << "no keyring daemon: " << why;
  testsupport::TempDir folder;
  auto file = std::make_shared<FileKeychain>(folder.path() / "Keychain");
  ASSERT_EQ(file->add({"svc", "moves", secretBytes("one")}), kKeychainSuccess);
  ASSERT_EQ(file->add({"svc", "same", secretBytes("two")}), kKeychainSuccess);
  ASSERT_EQ(file->add({"svc", "differs", secretBytes("file's")}), kKeychainSuccess);
  SecretServiceKeychain secrets;
  ASSERT_EQ(secrets.add({"svc", "same", secretBytes("two")}), kKeychainSuccess);
  ASSERT_EQ(secrets.add({"svc", "differs", secretBytes("keyring's")}), kKeychainSuccess);

  KeychainDiagnostics diagnostics;
  // The first two fields are the store and its availability check, as the last test passes them;
  // here both are null, and with the daemon running the keyring is chosen.
  PreferredKeychain keychain({nullptr, nullptr, file, 30s});
  EXPECT_TRUE(keychain.usesSecretService());
  std::vector<std::uint8_t> data;
  for (const auto& [account, value] : std::vector<std::pair<std::string, std::string>>{
           {"moves", "one"}, {"same", "two"}, {"differs", "keyring's"}}) {
    SCOPED_TRACE(account);
    // Each account reads the same through the keyring and through the preferred keychain; for
    // "differs" that is the keyring's value, not the file's.
    EXPECT_EQ(secrets.copyMatching("svc", account, &data), kKeychainSuccess);
    EXPECT_EQ(data, secretBytes(value));
    EXPECT_EQ(keychain.copyMatching("svc", account, &data), kKeychainSuccess);
    EXPECT_EQ(data, secretBytes(value));
  }
  // "moves" left the file and "same" matched the keyring, so only the conflicting "differs"
  // remains.
  const auto left = file->allItems();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].account, "differs");
  // The conflict is reported exactly once, on its first read.
  EXPECT_EQ(diagnostics.count("differs between the Secret Service and the file store"), 1u);

  // Removing it removes the file's copy too, so that it cannot come back.
  EXPECT_EQ(keychain.remove("svc", std::string("differs")), kKeychainSuccess);
  EXPECT_TRUE(file->allItems().empty());
  // Removes the items this test left in the keyring.
  secrets.remove("svc", std::nullopt);
}

// Without an unlocked keyring the file store serves, and says why once.
TEST(SecretServiceKeychainTest, WithoutAnUnlockedKeyringTheFileStoreServes) {
  DESKTOP_REQUIRE_BUS();
  struct {
    const char* name;
    bool daemon;
    const char* reason;
  } cases[] = {
      {"no Secret Service on the bus", false, "no Secret Service"},
      {"a keyring daemon that was never unlocked", true, "has no default collection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    std::unique_ptr<KeyringDaemon> daemon;
    if (c.daemon) {
      daemon = KeyringDaemon::start(false, &why);
      if (!daemon) GTEST_SKIP() << "no keyring daemon: " << why;
    }
    // The reason is matched as a substring of why, so its wording may carry more detail.
    EXPECT_FALSE(SecretServiceKeychain::isAvailable(&why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    std::cout << "[ store    ] " << c.name << ": the file store serves (" << why << ")\n";

    testsupport::TempDir folder;
    auto file = std::make_shared<FileKeychain>(folder.path() / "Keychain");
    KeychainDiagnostics diagnostics;
    PreferredKeychain keychain({nullptr, nullptr, file, 30s});
    EXPECT_EQ(keychain.add({"svc", "key", secretBytes("value")}), kKeychainSuccess);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(keychain.copyMatching("svc", "key", &data), kKeychainSuccess);
    EXPECT_EQ(data, secretBytes("value"));
    EXPECT_FALSE(keychain.usesSecretService());
    EXPECT_EQ(file->allItems().size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "Keychain/svc.plist").c_str(), &info), 0);
    // Only the owner may read or write the file store's file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The choice is reported once although both add and copyMatching went through the file store.
    EXPECT_EQ(diagnostics.count("secret store: using the file store"), 1u) << "reported once";
  }
}

// The choice between the stores, on in-memory stand-ins: the file store while the Secret Service
// is away (looked at again when due), the move when it comes, and nothing moves back.
TEST(SecretServiceKeychainTest, TheStoreFollowsTheSecretServicesAvailability) {
  testsupport::TempDir folder;
  auto file = std::make_shared<FileKeychain>(folder.path() / "Keychain");
  auto secrets = std::make_shared<InMemoryKeychain>();
  bool available = false;
  int checks = 0;
  KeychainDiagnostics diagnostics;
  PreferredKeychain keychain({secrets,
                              [&](std::string* why) {
                                ++checks;
                                *why = "it is away";
                                return available;
                              },
                              file, 0s});
  EXPECT_EQ(keychain.add({"svc", "early", secretBytes("1")}), kKeychainSuccess);
  EXPECT_EQ(keychain.add({"svc", "later", secretBytes("2")}), kKeychainSuccess);
  EXPECT_EQ(file->allItems().size(), 2u);
  // The callback's reason ends the message.
  EXPECT_EQ(diagnostics.count("using the file store (readable only by you) because it is away"),
            1u);

  available = true;
  std::vector<std::uint8_t> data;
  // The first use after the service appears moves both file items, not only the one that was read.
  EXPECT_EQ(keychain.copyMatching("svc", "later", &data), kKeychainSuccess);
  EXPECT_EQ(data, secretBytes("2"));
  EXPECT_TRUE(file->allItems().empty()) << "moved into the Secret Service";
  EXPECT_EQ(secrets->copyMatching("svc", "early", &data), kKeychainSuccess);
  EXPECT_EQ(diagnostics.count("moved 2 item(s)"), 1u);

  // Once in use, the Secret Service is not asked again, and its items never go to the file.
  const int checksBefore = checks;
  available = false;
  EXPECT_EQ(keychain.add({"svc", "third", secretBytes("3")}), kKeychainSuccess);
  // An unchanged count shows the callback was not called once the Secret Service was in use, even
  // though it now says unavailable.
  EXPECT_EQ(checks, checksBefore);
  EXPECT_TRUE(file->allItems().empty());
}

}  // namespace
}  // namespace platform
