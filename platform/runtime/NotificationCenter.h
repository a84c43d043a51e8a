// Named notifications broadcast within the process. An observer names the notification it wants
// (or none, for all) and optionally the object that must have posted it; its block runs on the
// posting thread, or on a given queue.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Dispatch.h"

namespace platform {

struct Notification {
  std::string name;
  // The sender, compared by identity only; never dereferenced by the centre.
  const void* object = nullptr;
  std::map<std::string, std::any> userInfo;
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;

  // Keeps an observation alive; pass it to `removeObserver` to end it. Dropping the token does
  // not end the observation (observers that are never removed are common).
  class Token {
   public:
    virtual ~Token() = default;
  };
  using ObserverToken = std::shared_ptr<Token>;

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  static std::shared_ptr<NotificationCenter> defaultCenter();
  static void resetDefaultCenter();

  // An empty name observes every notification; a null object accepts every sender. With a queue,
  // the block runs on that queue: inline when the poster already runs there, otherwise
  // asynchronously (the poster does not wait). Without a queue it runs on the posting thread.
  ObserverToken addObserver(std::string name, const void* object,
                            std::shared_ptr<DispatchQueue> queue, Block block);
  // After this returns the block is not called again, even for deliveries already queued, and no
  // call of it is still running on another thread (this waits for one to finish; a block may
  // remove its own observer). Do not call it while holding a lock that the block takes.
  void removeObserver(const ObserverToken& token);

  void post(const Notification& notification);
  void post(std::string name, const void* object = nullptr) {
    post(Notification{std::move(name), object, {}});
  }

  std::size_t observerCount() const;

 private:
  struct Observer;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace platform
