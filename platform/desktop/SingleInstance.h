// One Glowmark at a time for a user's session: two would fight over the same gamma ramps, the
// saved-ramps file and the settings.
//
// Where a session bus is reachable, the first instance owns a well-known name on it and serves
// a `Show` method there; otherwise it holds an flock(2) on a file in $XDG_RUNTIME_DIR (in
// $XDG_STATE_HOME/<name> when that is not set) with its process id in it, and a later start asks
// it to show itself with SIGUSR1. The kernel drops the lock and the bus drops the name when the
// process ends, however it ends, so a stale claim never blocks the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

class SingleInstance {
 public:
  struct Options {
    // The bus name, the interface of the Show method, and the lock file's name (with ".lock").
    std::string name;
    // The object path the Show method is served at.
    std::string objectPath;
    // Whether to use the session bus when one is reachable.
    bool useBus = true;
    // The folder of the lock file: $XDG_RUNTIME_DIR unless given.
    std::filesystem::path lockFolder;
    // How long a later start waits for an instance that is going away (its name or lock is
    // still held while it ends) before it gives up.
    std::chrono::milliseconds handOverWait = std::chrono::seconds(3);
  };

  enum class Outcome {
    First,        // this process is the one; `onShow` runs on the main queue when asked
    AnotherRuns,  // another one runs and was asked to show itself (`note` says how)
    Unchecked,    // neither the bus nor a lock file could be used (`note` says why)
  };

  // Claims being the one instance. `onShow` runs on the main queue whenever a later start asks
  // this one to show itself. The claim lasts as long as the returned object (null unless First).
  // With the bus, the Show method is served by GLib's default main context, which the caller
  // attaches to the main run loop.
  static std::unique_ptr<SingleInstance> claim(const Options& options, std::function<void()> onShow,
                                               Outcome* outcome, std::string* note);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether the claim is the bus name (else the lock file).
  bool usesBus() const { return bus_ != nullptr; }

 private:
  SingleInstance() = default;

  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  int lockFd_ = -1;
  std::string name_;
};

}  // namespace platform
