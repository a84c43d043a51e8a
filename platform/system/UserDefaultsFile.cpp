/*
 * Maps an application and a preferences domain to a property-list path under the XDG config home,
 * loads that file into a dictionary, and writes a dictionary back to it. The path in file_ is
 * fixed at construction, and an empty path means there is nowhere to store: load returns an empty
 * dictionary and save fails. load sorts the read outcome, and any damage leads to moving the file
 * aside and starting empty. If that move fails, load sets keepDamagedFile_, and from then on every
 * save on this instance refuses to write.
 */
#include "platform/system/UserDefaultsFile.h"

#include <errno.h>

#include <cstring>
#include <utility>

#include "platform/runtime/Diagnostics.h"
#include "platform/system/Paths.h"

namespace platform {
namespace {

// A single file-name component made from arbitrary text.
std::string fileNameComponent(const std::string& name, const char* what) {
  // Replacing '/' and NUL keeps the result a single path component, so "a/b" becomes "a_b".
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '_';
  }
  // An empty name or one starting with '.' gets a leading '_', so "" becomes "_", ".." becomes
  // "_.." and ".cfg" becomes "_.cfg". The result can never be "." or ".." or a hidden name.
  if (safe.empty() || safe.front() == '.') safe.insert(safe.begin(), '_');
  // The warning is issued only when the name actually changed, so ordinary identifiers pass
  // silently.
  if (safe != name) {
    reportDiagnostic(DiagnosticLevel::Warning, std::string(what) + " '" + name +
                                                   "' is not a file name; using '" + safe + "'");
  }
  return safe;
}

}  // namespace

FileUserDefaultsBackend::FileUserDefaultsBackend(std::filesystem::path file)
    : file_(std::move(file)) {}

std::filesystem::path FileUserDefaultsBackend::fileForDomain(const std::string& bundleIdentifier,
                                                             const std::string& domain) {
  const std::filesystem::path config = xdgConfigHome();
  // With no config folder an empty path is returned, which load and save then treat as having no
  // file.
  if (config.empty()) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "no home folder: preferences of '" + domain + "' cannot be stored");
    return {};
  }
  // For example, ("com.x", "main") gives <config>/com.x/main.plist.
  return config / fileNameComponent(bundleIdentifier, "bundle identifier") /
         (fileNameComponent(domain, "preferences domain") + ".plist");
}

std::optional<plist::Dictionary> FileUserDefaultsBackend::load() {
  // An empty path never touches the disk.
  if (file_.empty()) return plist::Dictionary{};
  StoredFileRead read = readStoredFile(file_);
  std::string problem;
  switch (read.outcome) {
    case StoredFileRead::Outcome::Read: {
      std::optional<plist::Value> value = plist::fromXml(read.content, &problem);
      // Only a dictionary root is accepted. When parsing fails, the reason is whatever fromXml
      // wrote through &problem.
      if (value && value->isDictionary()) return std::move(*value->asDictionary());
      // A root that parsed but is not a dictionary, such as an array, gets its own message in
      // place of the parser's.
      if (value) problem = "the root is not a dictionary";
      break;
    }
    // A missing file is not damage: it produces no diagnostic and no move.
    case StoredFileRead::Outcome::Missing:
      return plist::Dictionary{};
    case StoredFileRead::Outcome::NotRegular:
    case StoredFileRead::Outcome::TooLarge:
      problem = read.problem;
      break;
    case StoredFileRead::Outcome::Unreadable:
      problem = "cannot read it: " + read.problem;
      break;
  }

  // Every damaged outcome above falls through to here.
  int moveError = 0;
  // On success the function returns the new path. On failure it leaves the error number in
  // moveError.
  if (auto target = moveDamagedFileAside(file_, &moveError)) {
    reportDiagnostic(DiagnosticLevel::Warning, "preferences file " + file_.string() +
                                                   " is damaged (" + problem + "); moved it to " +
                                                   target->string() + " and starting empty");
    return plist::Dictionary{};
  }
  // errno is set so that strerror describes the move's failure rather than any later call's.
  errno = moveError;
  reportDiagnostic(DiagnosticLevel::Error,
                   "preferences file " + file_.string() + " is damaged (" + problem +
                       ") and cannot be moved aside: " + std::strerror(errno) + "; starting empty");
  // Returning nullopt instead of an empty dictionary separates this case from the empty starts
  // above.
  keepDamagedFile_ = true;
  return std::nullopt;
}

bool FileUserDefaultsBackend::save(const plist::Dictionary& entries) {
  if (file_.empty()) {
    reportDiagnostic(DiagnosticLevel::Error, "preferences have no file to be saved in");
    return false;
  }
  if (keepDamagedFile_) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "not saving preferences over the damaged file " + file_.string());
    return false;
  }
  // The folder is created owner-only (0700) and the file is written with mode 0600.
  if (!createDirectories(file_.parent_path(), 0700)) return false;
  return writeFileAtomically(file_, plist::toXml(plist::Value(entries)), 0600);
}

}  // namespace platform
