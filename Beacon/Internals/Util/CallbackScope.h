// Marks the calling thread as running delegate code on the pipeline's behalf (the prepare
// callbacks on the tracking thread; everything on the log queue is such code anyway). A call that
// waits for the pipeline to finish asks `active()` first, so that it refuses instead of waiting
// on itself.
#pragma once

namespace beacon {

class CallbackScope {
 public:
  CallbackScope() { ++depth(); }
  ~CallbackScope() { --depth(); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    thread_local int value = 0;
    return value;
  }
};

}  // namespace beacon
