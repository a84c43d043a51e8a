// Which user id was current, and since when, across launches; user-id rules of the two back ends;
// and delegates told of every change.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Context/UserId/UserIdHistoryInfo.h"

namespace beacon {

inline constexpr const char* kUserIdHistoryKey = "UserIdHistory";
inline constexpr std::size_t kMaxUserIdLength = 256;

class UserIdContext;

class UserIdContextDelegate {
 public:
  virtual ~UserIdContextDelegate() = default;
  virtual void userIdContextDidUpdateUserId(UserIdContext& /*context*/,
                                            const std::optional<std::string>& /*userId*/) {}
};

class UserIdContext {
 public:
  static std::shared_ptr<UserIdContext> sharedInstance();
  static void resetSharedInstance();

  std::optional<std::string> userId() const;
  // Stores and notifies only when the id changes. Delegates are called after the lock is
  // released, on the calling thread.
  void setUserId(std::optional<std::string> userId);
  // The id of the newest entry that began strictly before the date; nothing if none did.
  std::optional<std::string> userIdAt(platform::TimePoint date) const;
  // Keeps only the current entry.
  void clearUserIdHistory();
  std::vector<UserIdHistoryInfo> userIdHistory() const;

  // Delegates are held weakly.
  void addDelegate(const std::shared_ptr<UserIdContextDelegate>& delegate);
  void removeDelegate(const std::shared_ptr<UserIdContextDelegate>& delegate);

  // At most 256 UTF-16 units; no id is valid.
  static bool isUserIdValidForBeacon(const std::optional<std::string>& userId);
  // Not empty; a prefix before ":" must be "c" and be followed by something.
  static bool isUserIdValidForRelay(const std::optional<std::string>& userId);
  // "c:" before an id without ":"; any other id unchanged.
  static std::optional<std::string> prefixedUserIdFromUserId(
      const std::optional<std::string>& userId);

  UserIdContext();

 private:
  void store();

  mutable std::mutex mutex_;
  std::shared_ptr<UserIdHistoryInfo> currentUserIdInfo_;
  std::vector<std::shared_ptr<UserIdHistoryInfo>> userIdHistory_;
  std::vector<std::weak_ptr<UserIdContextDelegate>> delegates_;
};

}  // namespace beacon
