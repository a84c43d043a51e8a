/*
 * Keeps a list of observers, each with a name filter, an object filter, an optional queue and a
 * block. `post` takes a snapshot of the matching ones under the lock, then calls each block either
 * directly or through its queue. The token that `addObserver` returns is the observer itself, so
 * `removeObserver` finds it by pointer and switches it off; that also silences deliveries already
 * queued. The default centre lives in a static shared slot that `resetDefaultCenter` resets.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <atomic>

#include "platform/Once.h"

namespace platform {

// Doubles as the caller's token, so `addObserver` can return the observer with no separate handle.
struct NotificationCenter::Observer : NotificationCenter::Token {
  std::string name;
  const void* object = nullptr;
  std::shared_ptr<DispatchQueue> queue;
  Block block;
  std::atomic<bool> active{true};

  bool matches(const Notification& n) const {
    // An empty name or a null object matches anything: name "" with object X receives every
    // notification posted with object X.
    return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
  }
  void deliver(const Notification& n) const {
    // Checked at delivery time, so a removal after `post` took its snapshot still stops the call.
    if (active.load()) block(n);
  }
};

namespace {
SharedInstance<NotificationCenter>& defaultSlot() {
  static SharedInstance<NotificationCenter> slot;
  return slot;
}
}  // namespace

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  return defaultSlot().get();
}

void NotificationCenter::resetDefaultCenter() {
  defaultSlot().reset();
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(
    std::string name, const void* object, std::shared_ptr<DispatchQueue> queue, Block block) {
  auto observer = std::make_shared<Observer>();
  observer->name = std::move(name);
  observer->object = object;
  observer->queue = std::move(queue);
  observer->block = std::move(block);
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
  return observer;
}

void NotificationCenter::removeObserver(const ObserverToken& token) {
  // A token that is not an `Observer` is ignored.
  auto* target = dynamic_cast<Observer*>(token.get());
  if (target == nullptr) return;
  // Cleared before taking the lock, so deliveries already snapshotted or queued elsewhere stop at
  // once.
  target->active.store(false);
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [target](const auto& o) { return o.get() == target; });
}

void NotificationCenter::post(const Notification& notification) {
  // Observers are called outside the lock, so that a block may add or remove observers or post.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) {
      // Collecting the matches under the lock gives `post` a stable list even while blocks change
      // `observers_`.
      if (o->matches(notification)) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    // With no queue, or when already on that queue, the block runs synchronously inside `post`.
    if (!o->queue || o->queue->isCurrent()) {
      o->deliver(notification);
    } else {
      // The captured `shared_ptr` keeps the observer alive until the queued block runs, even after
      // removal.
      o->queue->async([o, notification] { o->deliver(notification); });
    }
  }
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace platform
