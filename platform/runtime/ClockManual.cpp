/*
 * Keeps the manual clock's time and waiting tasks in one shared State behind a single mutex.
 * `schedule` either posts a task at once when its time is not after now, or files it in a map
 * keyed by due time and a sequence number. `set` and `advance` move the time, then post every
 * entry whose time has come. Entries are always taken out under the lock and posted or cancelled
 * after it is released, and a cancelled task removes itself through a weak reference to the State.
 */
#include "platform/runtime/ClockManual.h"

#include <vector>

#include "platform/runtime/ClockTimedTask.h"

namespace platform {
namespace {

using Entry = detail::TimedTask;
using detail::makeEntry;

}  // namespace

ManualClock::ManualClock(TimePoint start) : state_(std::make_shared<State>()) {
  state_->now = start;
}

ManualClock::~ManualClock() {
  // A clock that is gone runs nothing more; cancelling releases what the tasks hold.
  std::vector<std::shared_ptr<Entry>> waiting;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [key, entry] : state_->waiting)
      waiting.push_back(std::move(entry));
    state_->waiting.clear();
  }
  for (auto& entry : waiting)
    entry->cancel();
}

TimePoint ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::shared_ptr<ScheduledTask> ManualClock::schedule(std::shared_ptr<DispatchQueue> queue,
                                                     TimePoint when, Task task) {
  auto entry = makeEntry(std::move(queue), std::move(task));
  bool due = false;
  {
    std::lock_guard lock(state_->mutex);
    if (when <= state_->now) {
      due = true;
    } else {
      // The sequence number breaks ties: two tasks due at time t get keys (t,0) and (t,1) and so
      // are posted in the order scheduled.
      const auto key = std::make_pair(when, state_->sequence++);
      state_->waiting.emplace(key, entry);
      // Holds the state weakly, so cancelling after the clock is gone does nothing; `removed`
      // outlives the lock, so the entry is released after it.
      entry->unschedule = [weak = std::weak_ptr<State>(state_), key] {
        std::shared_ptr<Entry> removed;
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mutex);
          auto it = state->waiting.find(key);
          if (it == state->waiting.end()) return;
          removed = std::move(it->second);
          state->waiting.erase(it);
        }
      };
    }
  }
  // Posted only after the lock is released.
  if (due) entry->post();
  return entry;
}

void ManualClock::set(TimePoint t) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now = t;
  }
  postDue();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
  }
  postDue();
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

std::optional<TimePoint> ManualClock::nextDue() const {
  std::lock_guard lock(state_->mutex);
  if (state_->waiting.empty()) return std::nullopt;
  return state_->waiting.begin()->first.first;
}

void ManualClock::postDue() {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->waiting.begin();
    // The map is in due order, so the walk stops at the first future entry: with now at 10 and
    // entries due at 5, 10 and 12, the first two are posted.
    while (it != state_->waiting.end() && it->first.first <= state_->now) {
      due.push_back(std::move(it->second));
      it = state_->waiting.erase(it);
    }
  }
  for (const auto& entry : due)
    entry->post();
}

}  // namespace platform
