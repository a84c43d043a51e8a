/*
 * Maps the Keychain operations onto libsecret's synchronous password calls under a two-attribute
 * schema, and wraps that store together with the file store in PreferredKeychain. lookUpSecret is
 * shared by add and copyMatching and sorts each lookup into found, not found, or an I/O failure
 * that is reported as a Warning. Every public PreferredKeychain call takes one mutex and runs
 * chooseLocked first, which decides or rechecks availability and migrates file items when the
 * Secret Service is chosen. An I/O failure from the Secret Service calls fallBackLocked and
 * repeats the same operation on the file store.
 */
#include "platform/system/KeychainSecretService.h"

#include <libsecret/secret.h>

#include "platform/desktop/DesktopSession.h"
#include "platform/runtime/Diagnostics.h"

namespace platform {
namespace {

// Built once, on the first call; the value-initialised attribute slots after the two set here end
// libsecret's attribute list.
const SecretSchema* keychainSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.glowmark.Keychain";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Takes ownership of the error and frees it, so each GError must be passed here exactly once; a
// null error yields "unknown error".
std::string takeErrorMessage(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return message;
}

void reportSecretServiceError(const std::string& what, GError* error) {
  reportDiagnostic(DiagnosticLevel::Warning,
                   "Secret Service: cannot " + what + ": " + takeErrorMessage(error));
}

// The item's data, nullopt when there is none; an error leaves `status` at kKeychainIO.
std::optional<std::vector<std::uint8_t>> lookUpSecret(const std::string& service,
                                                      const std::string& account,
                                                      KeychainStatus* status) {
  GError* error = nullptr;
  // A lookup that matches nothing returns null with no error, which is what separates not-found
  // from a failure below.
  SecretValue* value =
      secret_password_lookup_binary_sync(keychainSchema(), nullptr, &error, "service",
                                         service.c_str(), "account", account.c_str(), nullptr);
  if (error) {
    reportSecretServiceError("read an item", error);
    *status = kKeychainIO;
    return std::nullopt;
  }
  if (!value) {
    *status = kKeychainItemNotFound;
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the SecretValue, so they are copied into the vector before the value is
  // unreferenced.
  std::vector<std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes),
                                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
  secret_value_unref(value);
  *status = kKeychainSuccess;
  return data;
}

}  // namespace

// The checks run in order and the first one to fail returns false with its reason in `why`, if
// `why` is given.
bool SecretServiceKeychain::isAvailable(std::string* why) {
  if (!sessionBusConfigured()) {
    if (why) *why = "no session bus";
    return false;
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (why) *why = "no Secret Service: " + takeErrorMessage(error);
    return false;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  // A null collection without an error means the default alias names no collection.
  if (!collection) {
    if (why) {
      *why = error ? "no Secret Service: " + takeErrorMessage(error)
                   : std::string("the Secret Service has no default collection");
    }
    return false;
  }
  // A locked collection would need an unlock prompt, and this store never prompts, so it counts as
  // unavailable.
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) {
    if (why) *why = "the Secret Service's default collection is locked";
    return false;
  }
  return true;
}

KeychainStatus SecretServiceKeychain::add(const KeychainItem& item) {
  KeychainStatus status = kKeychainSuccess;
  // Storing under attributes that already match replaces that item, so the lookup keeps add from
  // overwriting: an existing item is a duplicate, a lookup failure aborts, and only not-found goes
  // on to store.
  if (lookUpSecret(item.service, item.account, &status)) return kKeychainDuplicateItem;
  if (status == kKeychainIO) return status;
  const std::string label = "Glowmark secret " + item.account + " (" + item.service + ")";
  SecretValue* value =
      secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                       static_cast<gssize>(item.data.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      keychainSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
      item.service.c_str(), "account", item.account.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored) {
    reportSecretServiceError("store an item", error);
    return kKeychainIO;
  }
  return kKeychainSuccess;
}

KeychainStatus SecretServiceKeychain::copyMatching(const std::string& service,
                                                   const std::string& account,
                                                   std::vector<std::uint8_t>* data) {
  KeychainStatus status = kKeychainSuccess;
  auto found = lookUpSecret(service, account, &status);
  // `data` is written only when an item was found; on not-found or kKeychainIO it is left as it
  // was.
  if (found && data) *data = std::move(*found);
  return status;
}

KeychainStatus SecretServiceKeychain::remove(const std::string& service,
                                             const std::optional<std::string>& account) {
  GError* error = nullptr;
  // Clearing removes every unlocked item that matches the attributes given.
  const gboolean removed =
      account ? secret_password_clear_sync(keychainSchema(), nullptr, &error, "service",
                                           service.c_str(), "account", account->c_str(), nullptr)
              : secret_password_clear_sync(keychainSchema(), nullptr, &error, "service",
                                           service.c_str(), nullptr);
  if (error) {
    reportSecretServiceError("remove an item", error);
    return kKeychainIO;
  }
  // The clear reports false when nothing matched, which maps to not-found.
  return removed ? kKeychainSuccess : kKeychainItemNotFound;
}

// ---------------------------------------------------------------------------------------------

PreferredKeychain::PreferredKeychain(Options options) : options_(std::move(options)) {
  // Only members left empty are filled, so callers and tests can supply any of the stores or the
  // availability check.
  if (!options_.secretService) options_.secretService = std::make_shared<SecretServiceKeychain>();
  if (!options_.secretServiceAvailable) {
    options_.secretServiceAvailable = &SecretServiceKeychain::isAvailable;
  }
  if (!options_.file) options_.file = std::make_shared<FileKeychain>();
}

PreferredKeychain::PreferredKeychain() : PreferredKeychain(Options{}) {}

// Once the Secret Service is chosen it is never rechecked here; only fallBackLocked clears
// secretServiceInUse_. With the 30-second default, an unavailable answer at t=0 means calls at
// t=10 use the file store without asking again, and a call at t=31 asks again.
Keychain& PreferredKeychain::chooseLocked() {
  if (secretServiceInUse_) return *options_.secretService;
  const auto now = std::chrono::steady_clock::now();
  if (!decided_ || now - lastCheck_ >= options_.recheckInterval) {
    decided_ = true;
    lastCheck_ = now;
    std::string why;
    if (options_.secretServiceAvailable(&why)) {
      secretServiceInUse_ = true;
      // "Available again" is reported only after a fallback Warning was given, so a Secret Service
      // that is available at the first decision logs nothing.
      if (fallbackReported_) {
        reportDiagnostic(DiagnosticLevel::Info,
                         "secret store: the Secret Service is available again");
      }
      fallbackReported_ = false;
      // Migration runs before the store is handed back, so the first operation on the Secret
      // Service already sees the items moved from the file.
      migrateLocked();
      return *options_.secretService;
    }
    fallBackLocked(why);
  }
  return *options_.file;
}

void PreferredKeychain::fallBackLocked(const std::string& why) {
  secretServiceInUse_ = false;
  // Resetting the time means that after a fallback caused by an I/O failure, the next availability
  // check waits a full interval.
  lastCheck_ = std::chrono::steady_clock::now();
  // One Warning per stretch on the file store; the flag is cleared only when the Secret Service is
  // chosen again.
  if (fallbackReported_) return;
  fallbackReported_ = true;
  reportDiagnostic(DiagnosticLevel::Warning,
                   "secret store: using the file store (readable only by you) because " + why);
}

void PreferredKeychain::migrateLocked() {
  std::size_t moved = 0;
  // An item is removed from the file only after the Secret Service holds the same data, either
  // newly added or already present with equal bytes. An item held there with other data is skipped
  // and stays in the file.
  for (const auto& item : options_.file->allItems()) {
    KeychainStatus status = options_.secretService->add(item);
    if (status == kKeychainDuplicateItem) {
      std::vector<std::uint8_t> existing;
      if (options_.secretService->copyMatching(item.service, item.account, &existing) ==
              kKeychainSuccess &&
          existing == item.data) {
        status = kKeychainSuccess;
      } else {
        reportDiagnostic(DiagnosticLevel::Warning,
                         "secret store: \"" + item.account + "\" of \"" + item.service +
                             "\" differs between the Secret Service and the file store; the "
                             "Secret Service's is used and the file's is kept");
        continue;
      }
    }
    // Any other failure stops the migration: items already moved stay moved, the rest stay in the
    // file, and no count is reported.
    if (status != kKeychainSuccess) {
      reportDiagnostic(DiagnosticLevel::Warning,
                       "secret store: cannot move items into the Secret Service (status " +
                           std::to_string(status) + "); they stay in the file store");
      return;
    }
    options_.file->remove(item.service, item.account);
    ++moved;
  }
  if (moved > 0) {
    reportDiagnostic(DiagnosticLevel::Info, "secret store: moved " + std::to_string(moved) +
                                                " item(s) from the file store into the Secret "
                                                "Service");
  }
}

bool PreferredKeychain::usesSecretService() {
  std::lock_guard lock(mutex_);
  // chooseLocked may switch stores while deciding, so the flag is read only after it runs.
  chooseLocked();
  return secretServiceInUse_;
}

KeychainStatus PreferredKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  Keychain& store = chooseLocked();
  const KeychainStatus status = store.add(item);
  // Only kKeychainIO from the Secret Service hands over to the file store; duplicate and not-found
  // answers are returned unchanged.
  if (status == kKeychainIO && secretServiceInUse_) {
    fallBackLocked("the Secret Service failed to store an item");
    return options_.file->add(item);
  }
  return status;
}

KeychainStatus PreferredKeychain::copyMatching(const std::string& service,
                                               const std::string& account,
                                               std::vector<std::uint8_t>* data) {
  std::lock_guard lock(mutex_);
  Keychain& store = chooseLocked();
  const KeychainStatus status = store.copyMatching(service, account, data);
  if (status == kKeychainIO && secretServiceInUse_) {
    fallBackLocked("the Secret Service failed to read an item");
    return options_.file->copyMatching(service, account, data);
  }
  return status;
}

KeychainStatus PreferredKeychain::remove(const std::string& service,
                                         const std::optional<std::string>& account) {
  std::lock_guard lock(mutex_);
  Keychain& store = chooseLocked();
  KeychainStatus status = store.remove(service, account);
  if (status == kKeychainIO && secretServiceInUse_) {
    fallBackLocked("the Secret Service failed to remove an item");
    return options_.file->remove(service, account);
  }
  // Example: an item left in the file by a migration conflict and already gone from the Secret
  // Service makes the Secret Service answer not-found and the file answer success, so the removal
  // counts as success.
  if (secretServiceInUse_) {
    // A copy left in the file (a conflict at migration) must not come back later.
    const KeychainStatus fileStatus = options_.file->remove(service, account);
    if (status == kKeychainItemNotFound && fileStatus == kKeychainSuccess) {
      status = kKeychainSuccess;
    }
  }
  return status;
}

}  // namespace platform
