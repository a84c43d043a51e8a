#include "platform/runtime/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/runtime/Once.h"

namespace platform {

struct NotificationCenter::Observer : NotificationCenter::Token {
  std::string name;
  const void* object = nullptr;
  std::shared_ptr<DispatchQueue> queue;
  Block block;

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
  }

  // Runs the block unless the observer was removed. Deliveries in progress are counted per
  // thread, so that removal can wait for them.
  void deliver(const Notification& n) {
    {
      std::lock_guard lock(mutex);
      if (!active) return;
      running.push_back(std::this_thread::get_id());
    }
    struct Done {
      Observer& observer;
      ~Done() {
        std::lock_guard lock(observer.mutex);
        auto& r = observer.running;
        r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
        observer.idle.notify_all();
      }
    } done{*this};
    block(n);
  }

  // Ends delivery: after this returns no block call is in progress or will start, except one on
  // the calling thread itself (a block that removes its own observer).
  void deactivate() {
    std::unique_lock lock(mutex);
    active = false;
    const auto self = std::this_thread::get_id();
    idle.wait(lock, [&] {
      return std::all_of(running.begin(), running.end(), [&](auto id) { return id == self; });
    });
  }

  std::mutex mutex;
  std::condition_variable idle;
  bool active = true;
  std::vector<std::thread::id> running;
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
  auto* target = dynamic_cast<Observer*>(token.get());
  if (target == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(observers_, [target](const auto& o) { return o.get() == target; });
  }
  // Outside the centre's lock: a block still running may post or add observers.
  target->deactivate();
}

void NotificationCenter::post(const Notification& notification) {
  // Observers are called outside the lock, so that a block may add or remove observers or post.
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_) {
      if (o->matches(notification)) matching.push_back(o);
    }
  }
  for (const auto& o : matching) {
    if (!o->queue || o->queue->isCurrent()) {
      o->deliver(notification);
    } else {
      o->queue->async([o, notification] { o->deliver(notification); });
    }
  }
}

std::size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(mutex_);
  return observers_.size();
}

}  // namespace platform
