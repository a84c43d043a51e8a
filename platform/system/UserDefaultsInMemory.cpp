/*
 * Holds one dictionary behind a mutex in place of a file. save replaces it and counts the save,
 * unless setFailSaves is on, in which case save returns false and changes nothing. load and stored
 * both return copies taken under the lock.
 */
#include "platform/system/UserDefaultsInMemory.h"

#include <utility>

namespace platform {

InMemoryUserDefaultsBackend::InMemoryUserDefaultsBackend(plist::Dictionary stored)
    : stored_(std::move(stored)) {}

std::optional<plist::Dictionary> InMemoryUserDefaultsBackend::load() {
  std::lock_guard lock(mutex_);
  return stored_;
}

bool InMemoryUserDefaultsBackend::save(const plist::Dictionary& entries) {
  std::lock_guard lock(mutex_);
  // A refused save leaves both stored_ and saveCount_ untouched.
  if (failSaves_) return false;
  stored_ = entries;
  ++saveCount_;
  return true;
}

plist::Dictionary InMemoryUserDefaultsBackend::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

int InMemoryUserDefaultsBackend::saveCount() const {
  std::lock_guard lock(mutex_);
  return saveCount_;
}

void InMemoryUserDefaultsBackend::setFailSaves(bool fail) {
  std::lock_guard lock(mutex_);
  failSaves_ = fail;
}

}  // namespace platform
