// Utility: keyed archiving.
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {

// On failure the archiver's error text is logged and the empty result is passed on; success passes
// the bytes through.
std::optional<Bytes> Utility::archiveKeyedData(const ArchiveValue& root) {
  std::string error;
  auto bytes = KeyedArchive::archive(root, &error);
  if (!bytes) BKLOG_ERROR(kBeaconLogTag, "Archiving NSData failed with error: {}", error);
  return bytes;
}

std::optional<ArchiveValue> Utility::unarchiveKeyedData(std::span<const std::uint8_t> data) {
  std::string error;
  auto value = KeyedArchive::unarchive(data, &error);
  if (!value) BKLOG_ERROR(kBeaconLogTag, "Unarchiving NSData failed with error: {}", error);
  return value;
}

// An absent buffer gives nullopt without a log line; a present one goes through the span overload,
// which logs on failure.
std::optional<ArchiveValue> Utility::unarchiveKeyedData(const std::optional<Bytes>& data) {
  if (!data) return std::nullopt;
  return unarchiveKeyedData(std::span<const std::uint8_t>(*data));
}

void Utility::addMigrationClasses(const std::map<std::string, std::string>& legacyToCurrent) {
  KeyedArchive::addMigrationClasses(legacyToCurrent);
}

}  // namespace beacon
