// Loading and storing a history list (oldest first) as a keyed archive under a key of the
// prefixed store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/Utility.h"

namespace beacon {

// The entries of class T stored under the key; an absent or unreadable value is an empty list.
template <class T>
std::vector<std::shared_ptr<T>> loadHistory(const std::string& key) {
  registerCoreArchiveClasses();
  std::vector<std::shared_ptr<T>> history;
  auto stored = BeaconUserDefaults::shared()->objectForKey(key);
  const auto* data = stored ? stored->asData() : nullptr;
  if (!data) return history;
  auto value = Utility::unarchiveKeyedData(std::optional<Bytes>(*data));
  const auto* array = value ? value->template get<ArchiveArray>() : nullptr;
  if (!array) return history;
  for (const auto& element : *array) {
    if (auto entry = element.template object<T>()) {
      // A fresh copy: the archive's objects are shared read-only.
      history.push_back(std::make_shared<T>(*entry));
    }
  }
  return history;
}

template <class T>
void storeHistory(const std::string& key, const std::vector<std::shared_ptr<T>>& history) {
  ArchiveArray array;
  for (const auto& entry : history)
    array.emplace_back(entry);
  if (auto data = Utility::archiveKeyedData(ArchiveValue(std::move(array)))) {
    BeaconUserDefaults::shared()->setObject(platform::plist::Value(std::move(*data)), key);
  }
}

}  // namespace beacon
