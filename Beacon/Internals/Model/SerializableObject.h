// What every model object of the SDK offers: a JSON form for the wire, a validity check, and
// keyed archiving.
#pragma once

#include <nlohmann/json.hpp>

#include "Beacon/Internals/Util/KeyedArchive.h"

namespace beacon {

// JSON objects of the wire form keep their keys in insertion order, so output is stable.
using JsonObject = nlohmann::ordered_json;

class SerializableObject : public Archivable {
 public:
  // The object's JSON form; an absent value is an absent key, never null.
  virtual JsonObject serializeToDictionary() const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual bool isValid() const = 0;
};

}  // namespace beacon
