// A Compact Schema 3.0 log: what a log with transmission target tokens becomes for the Relay back
// end, one per token. It keeps its single token in storage (encrypted by the log store), so that
// it can be sent, and paused, by its target after a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/AbstractLog.h"
#include "Beacon/Internals/Model/CompactSchema/CSExtensions.h"

namespace beacon {

inline constexpr const char* kCompactSchemaVersion = "3.0";

// Type ids of the metadata tree, for the property kinds that need a type hint.
inline constexpr std::int64_t kCSTypeIdLong = 4;
inline constexpr std::int64_t kCSTypeIdDouble = 6;
inline constexpr std::int64_t kCSTypeIdDateTime = 9;

class CompactSchemaLog : public AbstractLog, public TargetTokenStoredLog {
 public:
  CompactSchemaLog() = default;
  CompactSchemaLog(const CompactSchemaLog& other) = default;

  const std::optional<std::string>& ver() const { return ver_; }
  void setVer(std::optional<std::string> ver) { ver_ = std::move(ver); }
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> name) { name_ = std::move(name); }
  // Kept and archived, never sent.
  const std::optional<double>& popSample() const { return popSample_; }
  void setPopSample(std::optional<double> popSample) { popSample_ = popSample; }
  // "o:" and the target key of the token.
  const std::optional<std::string>& iKey() const { return iKey_; }
  void setIKey(std::optional<std::string> iKey) { iKey_ = std::move(iKey); }
  // The persistence flags of the source log; sent only when not 0.
  std::int64_t flags() const { return flags_; }
  void setFlags(std::int64_t flags) { flags_ = flags; }
  // The correlation vector; kept and archived, never sent.
  const std::optional<std::string>& cV() const { return cV_; }
  void setCV(std::optional<std::string> cV) { cV_ = std::move(cV); }
  const std::shared_ptr<CSExtensions>& ext() const { return ext_; }
  void setExt(std::shared_ptr<CSExtensions> ext) { ext_ = std::move(ext); }
  const std::shared_ptr<CSData>& data() const { return data_; }
  void setData(std::shared_ptr<CSData> data) { data_ = std::move(data); }

  // "ver", "name", "time", "iKey", "flags", "ext", "data", in this order; absent values omitted.
  JsonObject serializeToDictionary() const override;
  // Requires timestamp, ver and name; the first missing one is logged at VERBOSE.
  bool isValid() const override;
  // The timestamp, tag and every field of this class; tokens take no part.
  bool isEqual(const AbstractLog& other) const override;
  std::string archiveClassName() const override { return "BKBCCompactSchemaLog"; }
  void encodeWithCoder(KeyedArchiver& coder) const override;
  void decodeWithCoder(const KeyedUnarchiver& coder) override;

 private:
  std::optional<std::string> ver_;
  std::optional<std::string> name_;
  std::optional<double> popSample_;
  std::optional<std::string> iKey_;
  std::int64_t flags_ = 0;
  std::optional<std::string> cV_;
  std::shared_ptr<CSExtensions> ext_;
  std::shared_ptr<CSData> data_;
};

}  // namespace beacon
