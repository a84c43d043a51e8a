/*
 * Keeps one process-wide map from ticket key to ticket behind a single mutex; sharedInstance and
 * resetSharedInstance both go through one function-local slot.
 */
#include "Beacon/Internals/Ingestion/TicketCache.h"

#include "platform/runtime/Once.h"

namespace beacon {
namespace {

platform::SharedInstance<TicketCache>& ticketCacheSlot() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static platform::SharedInstance<TicketCache> s;
  return s;
}

}  // namespace

std::shared_ptr<TicketCache> TicketCache::sharedInstance() {
  return ticketCacheSlot().get();
}

void TicketCache::resetSharedInstance() {
  ticketCacheSlot().reset();
}

std::optional<std::string> TicketCache::ticketFor(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(key);
  if (it == tickets_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps the ticket after the lock is released.
  return it->second;
}

void TicketCache::setTicket(std::optional<std::string> ticket, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (ticket) {
    tickets_[key] = std::move(*ticket);
  } else {
    tickets_.erase(key);
  }
}

void TicketCache::clearCache() {
  std::lock_guard lock(mutex_);
  tickets_.clear();
}

std::map<std::string, std::string> TicketCache::tickets() const {
  std::lock_guard lock(mutex_);
  return tickets_;
}

}  // namespace beacon
