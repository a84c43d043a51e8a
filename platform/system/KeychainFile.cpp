/*
 * Stores keychain items as one XML property list per service, mapping account names to data
 * values. The folder is created with mode 0700 and files are written atomically with mode 0600.
 * Each public operation takes the mutex, narrows permissions on its first call, loads the
 * service's file, changes the dictionary and saves it back whole. A damaged file is moved aside
 * and treated as empty, while an unreadable one becomes an I/O status; entries that are not data
 * are kept but never matched or removed.
 */
#include "platform/system/KeychainFile.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/runtime/Diagnostics.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/PropertyList.h"

namespace platform {
namespace {

// A service name as a file name: no folder separators, no hidden or relative names.
std::string fileNameFor(const std::string& service) {
  // An empty service becomes "_", so the name is never empty and front() below always has a
  // character. "a/b" becomes "a_b.plist" and ".x" becomes "_x.plist".
  std::string name = service.empty() ? std::string("_") : service;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.front() == '.') name.front() = '_';
  return name + ".plist";
}

std::string octal(mode_t mode) {
  char text[8];
  // The mode is printed as four octal digits; mode 0644 gives "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

void narrowAndReport(const std::filesystem::path& path, mode_t allowed) {
  // A warning is given only when narrowPermissions answers a previous mode. A previous 0644 with
  // 0600 allowed reports "narrowed to 0600", because 0644 & 0600 is 0600.
  if (auto previous = narrowPermissions(path, allowed)) {
    reportDiagnostic(DiagnosticLevel::Warning,
                     "secret store " + path.string() + " was accessible to others (mode " +
                         octal(*previous) + "); narrowed to " + octal(*previous & allowed));
  }
}

}  // namespace

void FileKeychain::narrowPermissionsOnce() {
  // The check runs once per object, not once per file. Every caller holds mutex_, which guards
  // permissionsChecked_.
  if (permissionsChecked_) return;
  permissionsChecked_ = true;
  narrowAndReport(directory_, 0700);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
       it.increment(ec)) {
    // symlink_status does not follow links, so a link in the folder is neither a regular file nor
    // a directory here, and its target's mode is left alone.
    const auto status = it->symlink_status(ec);
    // The scan stops at the first entry whose status cannot be read.
    if (ec) break;
    if (std::filesystem::is_regular_file(status)) narrowAndReport(it->path(), 0600);
    if (std::filesystem::is_directory(status)) narrowAndReport(it->path(), 0700);
  }
}

FileKeychain::FileKeychain(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileKeychain::defaultDirectory() {
  auto bundle = Bundle::main();
  std::string id = bundle ? bundle->bundleIdentifier() : std::string();
  // A bundle without an identifier falls back to a fixed folder name. A '/' in the identifier
  // would add a folder level, so it becomes '_'.
  if (id.empty()) id = "glowmark";
  for (char& c : id) {
    if (c == '/') c = '_';
  }
  return xdgDataHome() / id / "Keychain";
}

std::filesystem::path FileKeychain::fileFor(const std::string& service) const {
  return directory_ / fileNameFor(service);
}

std::optional<FileKeychain::Items> FileKeychain::load(const std::string& service) {
  const auto file = fileFor(service);
  StoredFileRead read = readStoredFile(file);
  std::optional<plist::Value> value;
  std::string problem;
  switch (read.outcome) {
    case StoredFileRead::Outcome::Read:
      // A parse failure leaves value empty and fills problem, so the code after the switch treats
      // the file as damaged.
      value = plist::fromXml(read.content, &problem);
      break;
    case StoredFileRead::Outcome::Missing:
      // A missing file is an empty service, which lets add create it.
      return Items{};
    case StoredFileRead::Outcome::NotRegular:
    case StoredFileRead::Outcome::TooLarge:
      // Damage like a file that is not a property list: moved aside below.
      problem = read.problem;
      break;
    case StoredFileRead::Outcome::Unreadable:
      // An unreadable file is an error, not damage: it stays in place and the caller answers
      // kKeychainIO.
      reportDiagnostic(DiagnosticLevel::Error,
                       "cannot read secret store " + file.string() + ": " + read.problem);
      return std::nullopt;
  }
  // Only a dictionary root is accepted, and its keys are the account names.
  if (value && value->isDictionary()) return std::move(*value->asDictionary());
  if (value) problem = "the root is not a dictionary";
  // Keep the damaged store for inspection and start over; never write over it.
  if (auto target = moveDamagedFileAside(file)) {
    reportDiagnostic(DiagnosticLevel::Warning, "secret store " + file.string() + " is damaged (" +
                                                   problem + "); moved it to " + target->string());
    return Items{};
  }
  // When the move fails, nothing is written, so the damaged file is kept and the operation fails.
  reportDiagnostic(DiagnosticLevel::Error,
                   "secret store " + file.string() + " is damaged and cannot be moved aside");
  return std::nullopt;
}

bool FileKeychain::save(const std::string& service, const Items& items) {
  // The folder is created only when saving, so reading a missing store never creates it.
  if (!createDirectories(directory_, 0700)) return false;
  // Each save writes the service's whole dictionary, so concurrent changes within this object are
  // serialised by mutex_ rather than merged.
  return writeFileAtomically(fileFor(service), plist::toXml(plist::Value(items)), 0600);
}

KeychainStatus FileKeychain::add(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  narrowPermissionsOnce();
  // An account name the file could not carry would come back as another name.
  if (auto problem = plist::findUncarriedCharacter(plist::Value(item.account))) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "secret store: refusing an item whose account name holds " + *problem +
                         ", which the store's file cannot carry");
    return kKeychainParam;
  }
  // A load failure answers kKeychainIO before anything is written.
  auto items = load(item.service);
  if (!items) return kKeychainIO;
  // Any entry under the name counts, also one this version does not understand.
  if (items->count(item.account)) return kKeychainDuplicateItem;
  // The account is known to be absent at this point, so this call always inserts.
  items->insert_or_assign(item.account, plist::Value(item.data));
  return save(item.service, *items) ? kKeychainSuccess : kKeychainIO;
}

KeychainStatus FileKeychain::copyMatching(const std::string& service, const std::string& account,
                                          std::vector<std::uint8_t>* data) {
  std::lock_guard lock(mutex_);
  narrowPermissionsOnce();
  auto items = load(service);
  if (!items) return kKeychainIO;
  auto it = items->find(account);
  // A non-data entry under the account answers not found, although add still counts that entry as
  // a duplicate.
  if (it == items->end() || !it->second.isData()) return kKeychainItemNotFound;
  // A null data pointer only checks that the item exists.
  if (data) *data = *it->second.asData();
  return kKeychainSuccess;
}

KeychainStatus FileKeychain::remove(const std::string& service,
                                    const std::optional<std::string>& account) {
  std::lock_guard lock(mutex_);
  narrowPermissionsOnce();
  auto items = load(service);
  if (!items) return kKeychainIO;
  // Only items (data entries) are removed; entries this version does not understand stay.
  if (account) {
    auto it = items->find(*account);
    if (it == items->end() || !it->second.isData()) return kKeychainItemNotFound;
    items->erase(it);
  } else {
    // Non-data entries stay. When no entry was data, as in a missing or empty service, the answer
    // is not found and nothing is saved.
    const std::size_t removed =
        std::erase_if(*items, [](const auto& entry) { return entry.second.isData(); });
    if (removed == 0) return kKeychainItemNotFound;
  }
  // The file is rewritten even when the dictionary is now empty.
  return save(service, *items) ? kKeychainSuccess : kKeychainIO;
}

std::vector<KeychainItem> FileKeychain::allItems() {
  std::lock_guard lock(mutex_);
  narrowPermissionsOnce();
  std::vector<std::string> services;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".plist")) continue;
    const std::string service = name.substr(0, name.size() - 6);
    // File names that fileNameFor would not produce, such as ".x.plist", are skipped. Items of a
    // service whose name held '/' are listed under the '_' form of that name.
    if (fileNameFor(service) == name) services.push_back(service);
  }
  // Sorting makes the listing independent of the order in which the directory iterator returns
  // files.
  std::sort(services.begin(), services.end());
  std::vector<KeychainItem> out;
  for (const auto& service : services) {
    auto items = load(service);
    // A service that cannot be loaded is skipped without ending the listing, and load may still
    // move a damaged file aside.
    if (!items) continue;
    for (const auto& [account, value] : *items) {
      if (value.isData()) out.push_back({service, account, *value.asData()});
    }
  }
  return out;
}

}  // namespace platform
