// An event becomes a Compact Schema log: its name, and its typed properties as the data tree with
// a tree of type hints beside it.
#include <string_view>
#include <vector>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "BeaconAnalytics/Model/AnalyticsLogs.h"

namespace beacon {
namespace {

constexpr std::string_view kBaseType = "baseType";
constexpr std::string_view kBaseData = "baseData";
// Key under which each level of the metadata tree keeps the type ids of that level's properties.
constexpr const char* kTypeHints = "f";

// True only for the prefix followed by a dot: "baseData.x" and "baseData." match, "baseData" and
// "baseDataX" do not.
bool startsWithObjectPrefix(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name[prefix.size()] == '.';
}

// Empty parts are kept, so "a..b" gives a, an empty part and b, and "" gives one empty part; there
// is always at least one, which parts.back() relies on.
std::vector<std::string> splitAtDots(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    // On the last part dot is npos, and substr with an oversized count takes the rest of the name.
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// String and boolean properties, and a property without a type, get no id and so no type hint.
std::optional<std::int64_t> typeIdOf(const TypedProperty& property) {
  const std::string type = property.type().value_or("");
  if (type == typed_property_names::kLong) return kCSTypeIdLong;
  if (type == typed_property_names::kDouble) return kCSTypeIdDouble;
  if (type == typed_property_names::kDateTime) return kCSTypeIdDateTime;
  return std::nullopt;
}

// The property's value as it goes into the data tree; nothing for a property without one.
std::optional<JsonObject> jsonValueOf(const TypedProperty& property) {
  // A string or date-time property without a value yields nothing; date-times go in as ISO 8601
  // text.
  if (const auto* p = dynamic_cast<const StringTypedProperty*>(&property)) {
    if (p->value()) return JsonObject(*p->value());
  } else if (const auto* p = dynamic_cast<const LongTypedProperty*>(&property)) {
    return JsonObject(p->value());
  } else if (const auto* p = dynamic_cast<const DoubleTypedProperty*>(&property)) {
    return JsonObject(p->value());
  } else if (const auto* p = dynamic_cast<const BooleanTypedProperty*>(&property)) {
    return JsonObject(p->value());
  } else if (const auto* p = dynamic_cast<const DateTimeTypedProperty*>(&property)) {
    if (p->value()) return JsonObject(Utility::dateToISO8601(*p->value()));
  }
  return std::nullopt;
}

// The object under the key, created when missing; nothing when a value is in the way.
JsonObject* childObject(JsonObject* parent, const std::string& key, JsonObject** createdParent,
                        std::string* createdKey) {
  // A null parent, a path already blocked, stays null at every later level.
  if (!parent) return nullptr;
  if (!parent->contains(key)) {
    (*parent)[key] = JsonObject::object();
    // Only the first object created in one addTypedProperty call is recorded; later ones hang
    // beneath it, so erasing it removes them all.
    if (!*createdParent) {
      *createdParent = parent;
      *createdKey = key;
    }
  }
  JsonObject* child = &(*parent)[key];
  return child->is_object() ? child : nullptr;
}

}  // namespace

std::shared_ptr<CompactSchemaLog> EventLog::toCompactSchemaLogForTargetToken(
    const std::string& token, std::int64_t flags) {
  auto csLog = AbstractLog::toCompactSchemaLogForTargetToken(token, flags);
  csLog->setName(name());
  setPropertiesAndMetadataForCSLog(*csLog);
  csLog->setTag(tag());
  return csLog;
}

void EventLog::setPropertiesAndMetadataForCSLog(CompactSchemaLog& csLog) {
  // Without properties the Compact Schema log gets neither data nor metadata.
  if (!typedProperties_ || typedProperties_->isEmpty()) return;
  EventProperties& own = *typedProperties_;

  // "baseType" names the schema of "baseData": one without the other is dropped.
  auto properties = own.properties();
  // The copy above lets rejected properties be removed from own while the copy is walked.
  const auto baseType = properties.find(std::string(kBaseType));
  const bool baseTypeIsString =
      baseType != properties.end() &&
      dynamic_cast<const StringTypedProperty*>(baseType->second.get()) != nullptr;
  bool hasBaseData = false;
  for (const auto& [name, property] : properties) {
    if (startsWithObjectPrefix(name, kBaseData)) hasBaseData = true;
  }
  // A string baseType with baseData keeps both; without baseData the baseType goes; otherwise
  // every "baseData." property and any baseType are removed.
  if (baseTypeIsString) {
    if (!hasBaseData) {
      BKLOG_WARNING(kAnalyticsLogTag, "baseType was set but baseData is missing.");
      own.removeProperty(std::string(kBaseType));
    }
  } else {
    if (hasBaseData) {
      for (const auto& [name, property] : properties) {
        if (startsWithObjectPrefix(name, kBaseData)) own.removeProperty(name);
      }
      BKLOG_WARNING(kAnalyticsLogTag, "baseData was set but baseType is missing or invalid.");
    }
    own.removeProperty(std::string(kBaseType));
  }

  JsonObject data = JsonObject::object();
  JsonObject metadata = JsonObject::object();
  // Walks the pruned set; a kept baseType lands in the data tree as a plain string.
  for (const auto& [name, property] : own.properties()) {
    if (startsWithObjectPrefix(name, kBaseType)) {
      BKLOG_WARNING(kAnalyticsLogTag, "baseType must not be an object.");
    } else if (name == kBaseData) {
      BKLOG_WARNING(kAnalyticsLogTag, "baseData must be an object.");
    } else {
      addTypedProperty(*property, metadata, data);
    }
  }
  if (!data.empty()) {
    auto csData = std::make_shared<CSData>();
    csData->setProperties(std::move(data));
    csLog.setData(std::move(csData));
  }
  if (!metadata.empty()) {
    // An existing extension object is reused; its metadata extension is replaced.
    if (!csLog.ext()) csLog.setExt(std::make_shared<CSExtensions>());
    auto ext = std::make_shared<MetadataExtension>();
    ext->setMetadata(std::move(metadata));
    csLog.ext()->metadataExt = std::move(ext);
  }
}

// "a.b" as a long gives data {"a":{"b":value}} and metadata {"f":{"a":{"f":{"b":id}}}}; as a
// string it gives the same data and no metadata.
void EventLog::addTypedProperty(const TypedProperty& property, JsonObject& metadata,
                                JsonObject& properties) {
  const std::optional<std::int64_t> typeId = typeIdOf(property);
  const std::vector<std::string> parts = splitAtDots(property.name().value_or(""));

  // Where this call first adds an object to the metadata tree, so that a property that is not
  // stored leaves no empty branch behind.
  JsonObject* createdParent = nullptr;
  std::string createdKey;

  JsonObject* node = &properties;
  JsonObject* hints = &metadata;
  // Walks every part but the last, building objects in both trees.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (node) {
      if (!node->contains(parts[i])) {
        (*node)[parts[i]] = JsonObject::object();
      } else if (!(*node)[parts[i]].is_object()) {
        node = nullptr;  // a value is in the way: the path is blocked
      }
      // Once null the node stays null, so later levels are skipped and the store below fails.
      if (node) node = &(*node)[parts[i]];
    }
    // The hint path is built only for typed ids, even when the data path is blocked; the rollback
    // below undoes what this call created.
    if (typeId) {
      JsonObject* level = childObject(hints, kTypeHints, &createdParent, &createdKey);
      hints = childObject(level, parts[i], &createdParent, &createdKey);
    }
  }

  const bool stored = addTypedProperty(property, node, parts.back());
  // A stored value gets its id at the hint level; a failed store erases the first object this call
  // added to the metadata tree.
  if (stored && typeId) {
    if (JsonObject* level = childObject(hints, kTypeHints, &createdParent, &createdKey))
      (*level)[parts.back()] = *typeId;
  } else if (!stored && createdParent) {
    createdParent->erase(createdKey);
  }
}

bool EventLog::addTypedProperty(const TypedProperty& property, JsonObject* tree,
                                const std::string& key) {
  // The first property stored under a name wins; the warning is also given when a value higher up
  // blocked the path.
  if (!tree || tree->contains(key)) {
    BKLOG_WARNING(kAnalyticsLogTag, "Property key '{}' already has a value, choosing one.", key);
    return false;
  }
  auto value = jsonValueOf(property);
  // A property without a value is skipped with no warning, and the caller then undoes its hint
  // path.
  if (!value) return false;
  (*tree)[key] = std::move(*value);
  return true;
}

}  // namespace beacon
