/*
 * Gives the start-service log its optional list of service names and its relay flag in JSON and
 * archive form, each override layered on the AbstractLog fields.
 */
#include "Beacon/Internals/Model/StartServiceLog.h"

namespace beacon {

JsonObject StartServiceLog::serializeToDictionary() const {
  JsonObject dict = AbstractLog::serializeToDictionary();
  if (services_) {
    dict["services"] = *services_;
    // The relay flag goes into the JSON only together with a services list, though the archive
    // always carries it.
    dict["isRelayEnabled"] = isRelayEnabled_;
  }
  return dict;
}

bool StartServiceLog::isEqual(const AbstractLog& other) const {
  const auto* o = dynamic_cast<const StartServiceLog*>(&other);
  return o && AbstractLog::isEqual(other) && services_ == o->services_;
}

void StartServiceLog::encodeWithCoder(KeyedArchiver& coder) const {
  AbstractLog::encodeWithCoder(coder);
  if (services_) {
    ArchiveArray names(services_->begin(), services_->end());
    coder.encode("services", names);
  }
  coder.encode("isRelayEnabled", isRelayEnabled_);
}

void StartServiceLog::decodeWithCoder(const KeyedUnarchiver& coder) {
  AbstractLog::decodeWithCoder(coder);
  services_.reset();
  if (auto names = coder.decodeArray("services")) {
    std::vector<std::string> services;
    for (const auto& name : *names) {
      // Names that are not strings are dropped; an archive without "services" leaves the list
      // absent.
      if (const auto* text = name.get<std::string>()) services.push_back(*text);
    }
    services_ = std::move(services);
  }
  // An archive missing the flag decodes as off.
  isRelayEnabled_ = coder.decodeBool("isRelayEnabled").value_or(false);
}

}  // namespace beacon
