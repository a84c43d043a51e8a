/*
 * Implements the base log record's copying, token set, JSON form, validity check, equality, memory
 * estimate and keyed archiving. Only the token set is guarded, by its own mutex, so tokens may be
 * added and read on different threads; the other fields have no lock.
 */
#include "Beacon/Internals/Model/AbstractLog.h"

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"

namespace beacon {

// Written out because std::mutex cannot be copied: tokens are read through the locking accessor,
// the copy gets a fresh mutex, and the device and tag pointers are shared with the original.
AbstractLog::AbstractLog(const AbstractLog& other)
    : SerializableObject(other),
      Model(other),
      type_(other.type_),
      timestamp_(other.timestamp_),
      sid_(other.sid_),
      distributionGroupId_(other.distributionGroupId_),
      userId_(other.userId_),
      device_(other.device_),
      tag_(other.tag_),
      transmissionTargetTokens_(other.transmissionTargetTokens()) {}

std::set<std::string> AbstractLog::transmissionTargetTokens() const {
  std::lock_guard lock(tokensMutex_);
  return transmissionTargetTokens_;
}

void AbstractLog::addTransmissionTargetToken(const std::string& token) {
  std::lock_guard lock(tokensMutex_);
  transmissionTargetTokens_.insert(token);
}

bool AbstractLog::autoAssignsSessionId() const {
  // True unless the log's dynamic type also derives from the marker class.
  return dynamic_cast<const NoAutoAssignSessionIdLog*>(this) == nullptr;
}

// Absent fields are left out; tokens and tag never reach the JSON.
JsonObject AbstractLog::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  if (type_) dict["type"] = *type_;
  if (timestamp_) dict["timestamp"] = Utility::dateToISO8601(*timestamp_);
  if (sid_) dict["sid"] = *sid_;
  if (distributionGroupId_) dict["distributionGroupId"] = *distributionGroupId_;
  if (userId_) dict["userId"] = *userId_;
  if (device_) dict["device"] = device_->serializeToDictionary();
  return dict;
}

bool AbstractLog::invalidField(const char* field) const {
  BKLOG_VERBOSE(kBeaconLogTag, "{}: \"{}\" is not valid.", archiveClassName(), field);
  return false;
}

// For a type of capacity 15, a sid of capacity 36 and two tokens of capacity 40: 512 + 15 + 36 + 2
// × (64 + 40) = 771.
std::size_t AbstractLog::approximateMemorySize() const {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? value->capacity() : 0;
  };
  // The object, its control block and the allocations every log makes.
  std::size_t size = 512 + text(type_) + text(sid_) + text(distributionGroupId_) + text(userId_);
  std::lock_guard lock(tokensMutex_);
  for (const auto& token : transmissionTargetTokens_)
    size += 64 + token.capacity();
  return size;
}

bool AbstractLog::isValid() const {
  // Stops at the first missing field, so only that one is logged; sid, group and user id are
  // optional.
  if (!type_) return invalidField("type");
  if (!timestamp_) return invalidField("timestamp");
  if (!device_ || !device_->isValid()) return invalidField("device");
  return true;
}

bool AbstractLog::isEqual(const AbstractLog& other) const {
  // Tag is compared by identity and device by value, through equalShared.
  return tag_.get() == other.tag_.get() && type_ == other.type_ && timestamp_ == other.timestamp_ &&
         sid_ == other.sid_ && distributionGroupId_ == other.distributionGroupId_ &&
         userId_ == other.userId_ && equalShared(device_, other.device_);
}

std::optional<std::string> AbstractLog::serializeLogWithPrettyPrinting(bool prettyPrint) const {
  // Any std::exception from building or dumping the dictionary becomes nothing, and RelayIngestion
  // then drops the whole payload.
  try {
    // Invalid UTF-8 in a string is replaced rather than making the whole record unsendable.
    return serializeToDictionary().dump(prettyPrint ? 2 : -1, ' ', false,
                                        JsonObject::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Device is encoded even when null; tokens and tag are not archived, so a log decoded here has
// neither.
void AbstractLog::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("type", type_);
  coder.encodeIfPresent("timestamp", timestamp_);
  coder.encodeIfPresent("sid", sid_);
  coder.encodeIfPresent("distributionGroupId", distributionGroupId_);
  coder.encodeIfPresent("userId", userId_);
  coder.encode("device", device_);
}

void AbstractLog::decodeWithCoder(const KeyedUnarchiver& coder) {
  type_ = coder.decodeString("type");
  timestamp_ = coder.decodeDate("timestamp");
  sid_ = coder.decodeString("sid");
  distributionGroupId_ = coder.decodeString("distributionGroupId");
  userId_ = coder.decodeString("userId");
  device_ = std::const_pointer_cast<Device>(coder.decodeObjectOfClass<Device>("device"));
}

}  // namespace beacon
