// The authentication tickets of the process, by ticket key: written where a transmission target's
// authentication provider receives a refreshed token, read where a Relay request is built. Tickets
// live in memory only.
//
// Threads: the two sides run on different threads (the provider's completion may be called from
// any thread; requests are built on the log queue), so every operation takes the cache's own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace beacon {

class TicketCache {
 public:
  static std::shared_ptr<TicketCache> sharedInstance();
  static void resetSharedInstance();

  // The ticket stored under the key, or nothing.
  std::optional<std::string> ticketFor(const std::string& key) const;
  // Stores or replaces the ticket; storing nothing removes the key.
  void setTicket(std::optional<std::string> ticket, const std::string& key);
  void clearCache();
  // A copy of every entry.
  std::map<std::string, std::string> tickets() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tickets_;
};

}  // namespace beacon
