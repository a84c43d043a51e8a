/*
 * Gives the Compact Schema log its wire JSON, its validity check, its equality and its keyed
 * archiving, and gives AbstractLog the conversion into such logs, one per transmission target
 * token. The conversion copies the token, the timestamp and the flags, then fills the extension
 * objects from the log's device, its user id and the main bundle. Small helpers build the OS
 * version text, the SDK library version and the ISO 8601 time zone offset. decodeWithCoder reads
 * the base class first, then the same keys encodeWithCoder writes.
 */
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "Beacon/Internals/Context/UserId/UserIdContext.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/system/Bundle.h"

namespace beacon {

// --- The record --------------------------------------------------------------------------------

JsonObject CompactSchemaLog::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  if (ver_) dict["ver"] = *ver_;
  if (name_) dict["name"] = *name_;
  // The timestamp is sent as ISO 8601 text under "time".
  if (timestamp()) dict["time"] = Utility::dateToISO8601(*timestamp());
  if (iKey_) dict["iKey"] = *iKey_;
  if (flags_ != 0) dict["flags"] = flags_;
  // Unlike the extension parts, ext and data are written whenever set, even if their JSON is an
  // empty object.
  if (ext_) dict["ext"] = ext_->serializeToDictionary();
  if (data_) dict["data"] = data_->serializeToDictionary();
  return dict;
}

bool CompactSchemaLog::isValid() const {
  // The order of the checks decides what is reported: a log missing both timestamp and ver names
  // only the timestamp.
  if (!timestamp()) return invalidField("timestamp");
  if (!ver_) return invalidField("ver");
  if (!name_) return invalidField("name");
  return true;
}

bool CompactSchemaLog::isEqual(const AbstractLog& other) const {
  // The dynamic_cast makes a log of any other class compare unequal before any field is read.
  const auto* o = dynamic_cast<const CompactSchemaLog*>(&other);
  return o && AbstractLog::isEqual(other) && ver_ == o->ver_ && name_ == o->name_ &&
         popSample_ == o->popSample_ && iKey_ == o->iKey_ && flags_ == o->flags_ && cV_ == o->cV_ &&
         equalShared(ext_, o->ext_) && equalShared(data_, o->data_);
}

void CompactSchemaLog::encodeWithCoder(KeyedArchiver& coder) const {
  AbstractLog::encodeWithCoder(coder);
  coder.encodeIfPresent("ver", ver_);
  coder.encodeIfPresent("name", name_);
  coder.encodeIfPresent("popSample", popSample_);
  coder.encodeIfPresent("iKey", iKey_);
  // flags is archived even when 0; decodeWithCoder turns a missing key back into 0.
  coder.encode("flags", flags_);
  coder.encodeIfPresent("cV", cV_);
  coder.encode("ext", ext_);
  coder.encode("data", data_);
}

void CompactSchemaLog::decodeWithCoder(const KeyedUnarchiver& coder) {
  AbstractLog::decodeWithCoder(coder);
  ver_ = coder.decodeString("ver");
  name_ = coder.decodeString("name");
  popSample_ = coder.decodeDouble("popSample");
  iKey_ = coder.decodeString("iKey");
  flags_ = coder.decodeInt64("flags").value_or(0);
  cV_ = coder.decodeString("cV");
  ext_ = std::const_pointer_cast<CSExtensions>(coder.decodeObjectOfClass<CSExtensions>("ext"));
  data_ = std::const_pointer_cast<CSData>(coder.decodeObjectOfClass<CSData>("data"));
}

// --- Conversion of any log ---------------------------------------------------------------------

namespace {

bool nonEmpty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

std::vector<std::shared_ptr<CompactSchemaLog>> AbstractLog::toCompactSchemaLogsWithFlags(
    std::int64_t flags) {
  std::vector<std::shared_ptr<CompactSchemaLog>> logs;
  // A log with no tokens converts to an empty vector, and a null conversion result is skipped
  // rather than stored.
  for (const std::string& token : transmissionTargetTokens()) {
    if (auto log = toCompactSchemaLogForTargetToken(token, flags)) logs.push_back(std::move(log));
  }
  return logs;
}

std::shared_ptr<CompactSchemaLog> AbstractLog::toCompactSchemaLogForTargetToken(
    const std::string& token, std::int64_t flags) {
  auto csLog = std::make_shared<CompactSchemaLog>();
  // The new log carries this single token only, and its iKey is derived from that same token.
  csLog->addTransmissionTargetToken(token);
  csLog->setVer(kCompactSchemaVersion);
  csLog->setTimestamp(timestamp());
  csLog->setIKey(Utility::iKeyFromTargetToken(token));
  csLog->setFlags(flags);
  auto ext = std::make_shared<CSExtensions>();
  csLog->setExt(ext);
  const Device empty;
  // A log without a device reads every field from a default Device instead, so the same
  // assignments below run in both cases.
  const Device& device = device_ ? *device_ : empty;

  ext->protocolExt = std::make_shared<ProtocolExtension>();
  ext->protocolExt->devMake = device.oemName;
  ext->protocolExt->devModel = device.model;

  ext->userExt = std::make_shared<UserExtension>();
  ext->userExt->localId = UserIdContext::prefixedUserIdFromUserId(userId_);
  if (device.locale) {
    std::string locale = *device.locale;
    // The locale goes out with hyphens instead of underscores, so "en_US" becomes "en-US".
    std::replace(locale.begin(), locale.end(), '_', '-');
    ext->userExt->locale = std::move(locale);
  }

  ext->osExt = std::make_shared<OSExtension>();
  ext->osExt->name = device.osName;
  ext->osExt->ver = combineOsVersion(device.osVersion, device.osBuild);

  ext->appExt = std::make_shared<AppExtension>();
  // The namespace gets an "I:" prefix, so "com.example.app" becomes "I:com.example.app"; without a
  // namespace the app id stays absent.
  if (device.appNamespace) ext->appExt->appId = fmt::format("I:{}", *device.appNamespace);
  ext->appExt->ver = device.appVersion;
  // The app locale comes from the main bundle's first preferred localization, not from the device
  // locale; with no bundle or no localizations it stays absent.
  if (const auto bundle = platform::Bundle::main()) {
    const auto localizations = bundle->preferredLocalizations();
    if (!localizations.empty()) ext->appExt->locale = localizations.front();
  }

  ext->netExt = std::make_shared<NetExtension>();
  ext->netExt->provider = device.carrierName;

  ext->sdkExt = std::make_shared<SDKExtension>();
  ext->sdkExt->libVer = combineSDKLibVer(device.sdkName, device.sdkVersion);

  ext->locExt = std::make_shared<LocExtension>();
  if (device.timeZoneOffset)
    ext->locExt->tz = convertTimeZoneOffsetToISO8601(*device.timeZoneOffset);

  // The device part is created empty, so its JSON is empty and it never reaches the extensions'
  // JSON.
  ext->deviceExt = std::make_shared<DeviceExtension>();
  return csLog;
}

std::optional<std::string> AbstractLog::combineOsVersion(const std::optional<std::string>& version,
                                                         const std::optional<std::string>& build) {
  std::optional<std::string> combined;
  // Empty strings count as absent. Version "17.0" and build "21A" give "Version 17.0 (Build 21A)",
  // the build alone gives "(Build 21A)", and neither gives no value.
  if (nonEmpty(version)) combined = fmt::format("Version {}", *version);
  if (nonEmpty(build)) {
    combined = combined ? fmt::format("{} (Build {})", *combined, *build)
                        : fmt::format("(Build {})", *build);
  }
  return combined;
}

std::optional<std::string> AbstractLog::combineSDKLibVer(
    const std::optional<std::string>& name, const std::optional<std::string>& version) {
  // Both parts are required: name "sdk" and version "2.1" give "sdk-2.1", and either one empty or
  // absent gives no value.
  if (!nonEmpty(name) || !nonEmpty(version)) return std::nullopt;
  return fmt::format("{}-{}", *name, *version);
}

std::string AbstractLog::convertTimeZoneOffsetToISO8601(std::int64_t minutes) {
  // The hours keep the sign (truncated toward zero), the minutes are always positive; a negative
  // offset of less than an hour keeps its sign too.
  const std::int64_t hours = minutes / 60;
  const std::int64_t rest = std::llabs(minutes % 60);
  // For -30, hours is 0, and the +03 format would print it as "+00", losing the sign; this branch
  // gives "-00:30" instead.
  if (minutes < 0 && hours == 0) return fmt::format("-00:{:02}", rest);
  // 330 gives "+05:30", -330 gives hours -5 and rest 30, so "-05:30", and 0 gives "+00:00".
  return fmt::format("{:+03}:{:02}", hours, rest);
}

}  // namespace beacon
