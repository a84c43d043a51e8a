/*
 * Gives each Compact Schema part its JSON form, its keyed archiving and a static decode that
 * builds a fresh object from an archive. Most parts write each optional field under one key, in
 * the JSON and the archive alike, and leave it out when absent. The metadata and data trees travel
 * through the archive as one JSON text instead. CSExtensions nests the nine extension objects,
 * archiving each as an object of its own class and keeping only non-empty ones in its JSON.
 * registerCompactSchemaArchiveClasses maps every archive class name to its decode function once
 * per process, which must happen before an archive holding these parts is read.
 */
#include "Beacon/Internals/Model/CompactSchema/CSExtensions.h"

#include <mutex>
#include <typeinfo>

namespace beacon {
namespace {

// An absent value adds no key at all rather than a JSON null, which keeps the parts' JSON forms
// small and lets putPart spot an empty part.
void put(JsonObject& dict, const char* key, const std::optional<std::string>& value) {
  if (value) dict[key] = *value;
}

// A JSON tree is archived as its compact text: the text keeps the order of the keys, which the
// wire form depends on, and the exact kind of every number.
constexpr const char* kTreeKey = "json";

void encodeTree(KeyedArchiver& coder, const JsonObject& tree) {
  // Indent -1 gives the single-line compact text, and the replace handler substitutes invalid
  // UTF-8 in strings instead of making the dump throw.
  coder.encode(kTreeKey, tree.dump(-1, ' ', false, JsonObject::error_handler_t::replace));
}

std::optional<JsonObject> decodeTree(const KeyedUnarchiver& coder) {
  // A missing key is not a failure: it decodes as an empty object, so the part still comes back,
  // just with an empty tree.
  const auto text = coder.decodeString(kTreeKey);
  if (!text) return JsonObject::object();
  // With exceptions turned off, text that is not JSON comes back as a discarded value instead of
  // throwing, which the next check catches.
  JsonObject tree = JsonObject::parse(*text, nullptr, false);
  // Well-formed JSON that is not an object, such as "[1]", is rejected like bad text; the coder
  // records the reason and the caller's decode returns null.
  if (tree.is_discarded() || !tree.is_object()) {
    coder.failWithReason("a Compact Schema tree is not a JSON object");
    return std::nullopt;
  }
  return tree;
}

template <class T>
std::shared_ptr<T> decodePart(const KeyedUnarchiver& coder, const char* key) {
  // The cast makes the decoded pointer fit the extensions' non-const shared_ptr members; the key
  // names must match the ones encodeWithCoder writes.
  return std::const_pointer_cast<T>(coder.decodeObjectOfClass<T>(key));
}

// Puts the part's JSON under the key unless it is empty.
template <class T>
void putPart(JsonObject& dict, const char* key, const std::shared_ptr<T>& part) {
  // A null part and a part whose JSON is empty are both left out, so an OSExtension with neither
  // name nor ver adds no "os" key.
  if (!part) return;
  JsonObject value = part->serializeToDictionary();
  if (!value.empty()) dict[key] = std::move(value);
}

}  // namespace

// typeid on these polymorphic references compares dynamic classes, so a UserExtension and a
// DeviceExtension that both serialize to {"localId":"x"} are still unequal.
bool CSPart::isEqual(const CSPart& other) const {
  return typeid(*this) == typeid(other) && serializeToDictionary() == other.serializeToDictionary();
}

// --- Metadata --------------------------------------------------------------------------------

JsonObject MetadataExtension::serializeToDictionary() const {
  // The tree is returned as stored, so an empty metadata tree gives an empty object and
  // CSExtensions drops the "metadata" key.
  return metadata_;
}

void MetadataExtension::encodeWithCoder(KeyedArchiver& coder) const {
  encodeTree(coder, metadata_);
}

std::shared_ptr<Archivable> MetadataExtension::decode(const KeyedUnarchiver& coder) {
  auto tree = decodeTree(coder);
  // decodeTree has already failed the coder with its reason, so no extension is made from a tree
  // that was not an object.
  if (!tree) return nullptr;
  auto ext = std::make_shared<MetadataExtension>();
  ext->setMetadata(std::move(*tree));
  return ext;
}

// --- Protocol --------------------------------------------------------------------------------

JsonObject ProtocolExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  // Present but empty keys still write "ticketKeys": [], which makes the protocol part non-empty
  // and keeps it in the extensions' JSON.
  if (ticketKeys) dict["ticketKeys"] = *ticketKeys;
  put(dict, "devMake", devMake);
  put(dict, "devModel", devModel);
  return dict;
}

void ProtocolExtension::encodeWithCoder(KeyedArchiver& coder) const {
  if (ticketKeys) {
    // Each key becomes a string element of an archive array; an empty list still writes the key,
    // so decode restores an empty list rather than none.
    ArchiveArray keys;
    for (const auto& key : *ticketKeys)
      keys.emplace_back(key);
    coder.encode("ticketKeys", keys);
  }
  coder.encodeIfPresent("devMake", devMake);
  coder.encodeIfPresent("devModel", devModel);
}

std::shared_ptr<Archivable> ProtocolExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<ProtocolExtension>();
  // An array that is present sets ticketKeys even when empty, and any element that is not a string
  // is skipped rather than failing the decode.
  if (auto keys = coder.decodeArray("ticketKeys")) {
    ext->ticketKeys.emplace();
    for (const auto& key : *keys) {
      if (const auto* text = key.get<std::string>()) ext->ticketKeys->push_back(*text);
    }
  }
  // Each absent key leaves its field empty, as it was before archiving.
  ext->devMake = coder.decodeString("devMake");
  ext->devModel = coder.decodeString("devModel");
  return ext;
}

// --- User and device -------------------------------------------------------------------------

JsonObject UserExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "localId", localId);
  put(dict, "locale", locale);
  return dict;
}

void UserExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("localId", localId);
  coder.encodeIfPresent("locale", locale);
}

std::shared_ptr<Archivable> UserExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<UserExtension>();
  ext->localId = coder.decodeString("localId");
  ext->locale = coder.decodeString("locale");
  return ext;
}

JsonObject DeviceExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "localId", localId);
  return dict;
}

void DeviceExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("localId", localId);
}

std::shared_ptr<Archivable> DeviceExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<DeviceExtension>();
  ext->localId = coder.decodeString("localId");
  return ext;
}

// --- Operating system and application --------------------------------------------------------

JsonObject OSExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "name", name);
  put(dict, "ver", ver);
  return dict;
}

void OSExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("name", name);
  coder.encodeIfPresent("ver", ver);
}

std::shared_ptr<Archivable> OSExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<OSExtension>();
  ext->name = coder.decodeString("name");
  ext->ver = coder.decodeString("ver");
  return ext;
}

JsonObject AppExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  // The member appId goes out under "id", both here and in the archive.
  put(dict, "id", appId);
  put(dict, "ver", ver);
  put(dict, "name", name);
  put(dict, "locale", locale);
  put(dict, "userId", userId);
  return dict;
}

void AppExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("id", appId);
  coder.encodeIfPresent("ver", ver);
  coder.encodeIfPresent("name", name);
  coder.encodeIfPresent("locale", locale);
  coder.encodeIfPresent("userId", userId);
}

std::shared_ptr<Archivable> AppExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<AppExtension>();
  ext->appId = coder.decodeString("id");
  ext->ver = coder.decodeString("ver");
  ext->name = coder.decodeString("name");
  ext->locale = coder.decodeString("locale");
  ext->userId = coder.decodeString("userId");
  return ext;
}

// --- Network, SDK and location ---------------------------------------------------------------

JsonObject NetExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "provider", provider);
  return dict;
}

void NetExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("provider", provider);
}

std::shared_ptr<Archivable> NetExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<NetExtension>();
  ext->provider = coder.decodeString("provider");
  return ext;
}

JsonObject SDKExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "libVer", libVer);
  put(dict, "epoch", epoch);
  // A seq of 0 counts as unset and is left out of the JSON, yet encodeWithCoder archives it
  // always.
  if (seq != 0) dict["seq"] = seq;
  put(dict, "installId", installId);
  return dict;
}

void SDKExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("libVer", libVer);
  coder.encodeIfPresent("epoch", epoch);
  coder.encode("seq", seq);
  coder.encodeIfPresent("installId", installId);
}

std::shared_ptr<Archivable> SDKExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<SDKExtension>();
  ext->libVer = coder.decodeString("libVer");
  ext->epoch = coder.decodeString("epoch");
  // An archive without "seq" decodes to 0, the same as a value never set.
  ext->seq = coder.decodeInt64("seq").value_or(0);
  ext->installId = coder.decodeString("installId");
  return ext;
}

JsonObject LocExtension::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  put(dict, "tz", tz);
  return dict;
}

void LocExtension::encodeWithCoder(KeyedArchiver& coder) const {
  coder.encodeIfPresent("tz", tz);
}

std::shared_ptr<Archivable> LocExtension::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<LocExtension>();
  ext->tz = coder.decodeString("tz");
  return ext;
}

// --- Extensions ------------------------------------------------------------------------------

JsonObject CSExtensions::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  putPart(dict, "metadata", metadataExt);
  putPart(dict, "protocol", protocolExt);
  putPart(dict, "user", userExt);
  putPart(dict, "device", deviceExt);
  putPart(dict, "os", osExt);
  putPart(dict, "app", appExt);
  putPart(dict, "net", netExt);
  putPart(dict, "sdk", sdkExt);
  putPart(dict, "loc", locExt);
  return dict;
}

bool CSExtensions::isValid() const {
  // Null parts are skipped, so extensions holding no part at all count as valid; the first part
  // that reports invalid ends the check.
  const CSPart* parts[] = {metadataExt.get(), protocolExt.get(), userExt.get(),
                           deviceExt.get(),   osExt.get(),       appExt.get(),
                           netExt.get(),      sdkExt.get(),      locExt.get()};
  for (const CSPart* part : parts) {
    if (part && !part->isValid()) return false;
  }
  return true;
}

void CSExtensions::encodeWithCoder(KeyedArchiver& coder) const {
  // Each part is archived as a nested object under the same key that its JSON form uses, and
  // decode reads it back by class from that key.
  coder.encode("metadata", metadataExt);
  coder.encode("protocol", protocolExt);
  coder.encode("user", userExt);
  coder.encode("device", deviceExt);
  coder.encode("os", osExt);
  coder.encode("app", appExt);
  coder.encode("net", netExt);
  coder.encode("sdk", sdkExt);
  coder.encode("loc", locExt);
}

std::shared_ptr<Archivable> CSExtensions::decode(const KeyedUnarchiver& coder) {
  auto ext = std::make_shared<CSExtensions>();
  ext->metadataExt = decodePart<MetadataExtension>(coder, "metadata");
  ext->protocolExt = decodePart<ProtocolExtension>(coder, "protocol");
  ext->userExt = decodePart<UserExtension>(coder, "user");
  ext->deviceExt = decodePart<DeviceExtension>(coder, "device");
  ext->osExt = decodePart<OSExtension>(coder, "os");
  ext->appExt = decodePart<AppExtension>(coder, "app");
  ext->netExt = decodePart<NetExtension>(coder, "net");
  ext->sdkExt = decodePart<SDKExtension>(coder, "sdk");
  ext->locExt = decodePart<LocExtension>(coder, "loc");
  return ext;
}

// --- Data ------------------------------------------------------------------------------------

JsonObject CSData::serializeToDictionary() const {
  JsonObject dict = JsonObject::object();
  // JsonObject keeps insertion order, so writing these two first puts them at the front:
  // {"a":1,"baseData":{},"baseType":"T"} becomes {"baseType":"T","baseData":{},"a":1}.
  for (const char* first : {"baseType", "baseData"}) {
    if (properties_.contains(first)) dict[first] = properties_[first];
  }
  // The remaining keys follow in their stored order; the two already placed are skipped so none is
  // written twice.
  for (const auto& [key, value] : properties_.items()) {
    if (key != "baseType" && key != "baseData") dict[key] = value;
  }
  return dict;
}

void CSData::encodeWithCoder(KeyedArchiver& coder) const {
  encodeTree(coder, properties_);
}

std::shared_ptr<Archivable> CSData::decode(const KeyedUnarchiver& coder) {
  auto tree = decodeTree(coder);
  if (!tree) return nullptr;
  auto data = std::make_shared<CSData>();
  data->setProperties(std::move(*tree));
  return data;
}

void registerCompactSchemaArchiveClasses() {
  // call_once makes repeated and concurrent calls register the classes once, which is what lets
  // the registrar run again cheaply.
  static std::once_flag once;
  std::call_once(once, [] {
    // Each name must equal the archiveClassName of its class, or objects archived under that name
    // find no decoder when read back.
    KeyedArchive::registerClass("BKBCMetadataExtension", &MetadataExtension::decode);
    KeyedArchive::registerClass("BKBCProtocolExtension", &ProtocolExtension::decode);
    KeyedArchive::registerClass("BKBCUserExtension", &UserExtension::decode);
    KeyedArchive::registerClass("BKBCDeviceExtension", &DeviceExtension::decode);
    KeyedArchive::registerClass("BKBCOSExtension", &OSExtension::decode);
    KeyedArchive::registerClass("BKBCAppExtension", &AppExtension::decode);
    KeyedArchive::registerClass("BKBCNetExtension", &NetExtension::decode);
    KeyedArchive::registerClass("BKBCSDKExtension", &SDKExtension::decode);
    KeyedArchive::registerClass("BKBCLocExtension", &LocExtension::decode);
    KeyedArchive::registerClass("BKBCCSExtensions", &CSExtensions::decode);
    KeyedArchive::registerClass("BKBCCSData", &CSData::decode);
  });
}

}  // namespace beacon
