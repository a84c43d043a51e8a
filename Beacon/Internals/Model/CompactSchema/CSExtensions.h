// The parts of a Compact Schema log: one object per extension (metadata, protocol, user, device,
// OS, application, network, SDK, location), the extensions object that holds them, the event data
// object, and the per-tenant epoch and sequence record. Each has a JSON form in which absent
// values are absent keys, keyed archiving, and equality over all of its fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/SerializableObject.h"

namespace beacon {

// What every part shares: it is always valid, and two parts are equal when they are of the same
// class and their JSON forms (which hold every field) are equal.
class CSPart : public SerializableObject, public Model {
 public:
  bool isValid() const override { return true; }
  bool isEqual(const CSPart& other) const;
};

inline bool operator==(const CSPart& a, const CSPart& b) {
  return a.isEqual(b);
}

// The type hints of the event data: a tree of "f" objects that mirrors the data tree.
class MetadataExtension : public CSPart {
 public:
  const JsonObject& metadata() const { return metadata_; }
  void setMetadata(JsonObject metadata) { metadata_ = std::move(metadata); }

  // The dictionary's own keys.
  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCMetadataExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);

 private:
  JsonObject metadata_ = JsonObject::object();
};

class ProtocolExtension : public CSPart {
 public:
  std::optional<std::vector<std::string>> ticketKeys;
  std::optional<std::string> devMake;
  std::optional<std::string> devModel;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCProtocolExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class UserExtension : public CSPart {
 public:
  std::optional<std::string> localId;
  std::optional<std::string> locale;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCUserExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class DeviceExtension : public CSPart {
 public:
  std::optional<std::string> localId;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCDeviceExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class OSExtension : public CSPart {
 public:
  std::optional<std::string> name;
  std::optional<std::string> ver;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCOSExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class AppExtension : public CSPart {
 public:
  std::optional<std::string> appId;  // "id" on the wire
  std::optional<std::string> ver;
  std::optional<std::string> name;
  std::optional<std::string> locale;
  std::optional<std::string> userId;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCAppExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class NetExtension : public CSPart {
 public:
  std::optional<std::string> provider;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCNetExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class SDKExtension : public CSPart {
 public:
  std::optional<std::string> libVer;
  std::optional<std::string> epoch;
  // Written only when not 0.
  std::int64_t seq = 0;
  // The installation id in its canonical upper-case text form.
  std::optional<std::string> installId;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCSDKExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

class LocExtension : public CSPart {
 public:
  std::optional<std::string> tz;

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCLocExtension"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

// One optional object per extension. The JSON form holds, in this order, "metadata", "protocol",
// "user", "device", "os", "app", "net", "sdk" and "loc", each only when its object is not empty.
class CSExtensions : public CSPart {
 public:
  std::shared_ptr<MetadataExtension> metadataExt;
  std::shared_ptr<ProtocolExtension> protocolExt;
  std::shared_ptr<UserExtension> userExt;
  std::shared_ptr<DeviceExtension> deviceExt;
  std::shared_ptr<OSExtension> osExt;
  std::shared_ptr<AppExtension> appExt;
  std::shared_ptr<NetExtension> netExt;
  std::shared_ptr<SDKExtension> sdkExt;
  std::shared_ptr<LocExtension> locExt;

  JsonObject serializeToDictionary() const override;
  bool isValid() const override;
  std::string archiveClassName() const override { return "BKBCCSExtensions"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);
};

// The event's data tree. Its JSON form puts "baseType" first and "baseData" second when present.
class CSData : public CSPart {
 public:
  const JsonObject& properties() const { return properties_; }
  void setProperties(JsonObject properties) { properties_ = std::move(properties); }

  JsonObject serializeToDictionary() const override;
  std::string archiveClassName() const override { return "BKBCCSData"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder);

 private:
  JsonObject properties_ = JsonObject::object();
};

// The epoch of one tenant and the last sequence number given out in it.
struct CSEpochAndSeq {
  explicit CSEpochAndSeq(std::string epochValue) : epoch(std::move(epochValue)) {}
  std::string epoch;
  std::uint64_t seq = 0;
};

// Registers the archive classes of every part above. Safe to call more than once.
void registerCompactSchemaArchiveClasses();

}  // namespace beacon
