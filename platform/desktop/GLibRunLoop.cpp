#include "platform/desktop/GLibRunLoop.h"

#include <glib.h>
#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

// How the two loops share the main thread: our run loop (an Asio io_context, waiting in epoll)
// drives, and GLib's default context is run through its external-loop protocol
// (g_main_context_prepare / query / check / dispatch).
//
// One GLib iteration: `prepare` and `query` give the descriptors GLib wants watched and the time
// until its next timeout. Each descriptor is registered with the io_context and waited on
// asynchronously, and a steady timer is armed for the timeout. Whichever completes first ends the
// wait: the others are cancelled, a zero-timeout poll(2) reads which descriptors are ready,
// `check` and `dispatch` run GLib's ready sources, and the next iteration starts.
//
// Two things wake GLib besides its descriptors and timeouts. A source added from another thread
// signals GLib's own wake-up descriptor, which is among those watched. A source added on the main
// thread itself (by a task of ours: an idle, a timeout, a D-Bus reply handler) signals nothing,
// because GLib expects its owner to look again before it waits; so the run loop calls us before
// every wait (RunLoop::addBeforeWaitingObserver) and the wait is set up afresh from a new
// `prepare` and `query`. Nothing runs on a period: the thread sleeps in epoll until a descriptor,
// a GLib timeout or a task of our own needs it.
//
// The descriptors are registered again for each wait, which makes readiness level-triggered even
// though Asio registers edge-triggered, and they are released, never closed: GLib owns them.
class GLibBridge {
 public:
  explicit GLibBridge(asio::io_context& io) : io_(io), timer_(io) {}

  // Asks GLib what it waits for now and brings the wait up to date: a new wait when the
  // descriptors changed, an earlier timer when a sooner timeout appeared, an immediate check when
  // sources are ready. An unchanged wait is left as it is, so that calling this before every
  // wait of the run loop costs no system calls beyond GLib's own.
  void refresh() {
    gint timeout = -1;
    std::vector<GPollFD> fds = query(&timeout);
    if (!waiting_ || !sameDescriptors(fds)) {
      startWait(std::move(fds), timeout);
      return;
    }
    fds_ = std::move(fds);
    armTimeout(timeout);
  }

 private:
  std::vector<GPollFD> query(gint* timeout) {
    GMainContext* context = g_main_context_default();
    g_main_context_prepare(context, &maxPriority_);
    std::vector<GPollFD> fds(std::max<std::size_t>(fds_.size(), 8));
    gint needed = 0;
    while ((needed = g_main_context_query(context, maxPriority_, timeout, fds.data(),
                                          static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size())) {
      fds.resize(static_cast<std::size_t>(needed));
    }
    fds.resize(static_cast<std::size_t>(needed));
    return fds;
  }

  bool sameDescriptors(const std::vector<GPollFD>& fds) const {
    if (fds.size() != fds_.size()) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd != fds_[i].fd || fds[i].events != fds_[i].events) return false;
    }
    return true;
  }

  void startWait(std::vector<GPollFD> fds, gint timeout) {
    cancelWait();
    fds_ = std::move(fds);
    waiting_ = true;
    const std::uint64_t generation = generation_;
    // A descriptor may appear more than once (one entry per source); it is waited on once, for
    // the union of the events.
    std::set<int> watched;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      const int fd = fds_[i].fd;
      if (!watched.insert(fd).second) continue;
      gushort events = 0;
      for (std::size_t j = i; j < fds_.size(); ++j) {
        if (fds_[j].fd == fd) events |= fds_[j].events;
      }
      auto descriptor = std::make_unique<asio::posix::stream_descriptor>(io_);
      std::error_code ec;
      descriptor->assign(fd, ec);
      if (ec) {
        // epoll refuses regular files, which are always ready anyway; a descriptor that cannot
        // be waited on must not stall GLib.
        if (!reportedUnwatchable_) {
          reportDiagnostic(DiagnosticLevel::Warning,
                           "GLib main context: cannot wait on descriptor " + std::to_string(fd) +
                               ": " + ec.message() + "; treated as ready");
          reportedUnwatchable_ = true;
        }
        postWake();
        continue;
      }
      auto onReady = [this, generation](const std::error_code& error) {
        if (error != asio::error::operation_aborted) wake(generation);
      };
      if (events & (G_IO_IN | G_IO_PRI | G_IO_HUP | G_IO_ERR)) {
        descriptor->async_wait(asio::posix::stream_descriptor::wait_read, onReady);
      }
      if (events & G_IO_OUT) {
        descriptor->async_wait(asio::posix::stream_descriptor::wait_write, onReady);
      }
      descriptors_.push_back(std::move(descriptor));
    }
    armTimeout(timeout);
  }

  // GLib's timeout in milliseconds: 0 means sources are ready now, -1 no timeout.
  void armTimeout(gint timeout) {
    if (timeout == 0) {
      postWake();
      return;
    }
    if (timeout < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // A later deadline than the armed one only means a source went away: the early fire finds
    // nothing ready and waits again.
    if (timerArmed_ && timer_.expiry() <= deadline) return;
    timerArmed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([this, generation = generation_](const std::error_code& error) {
      if (error != asio::error::operation_aborted) wake(generation);
    });
  }

  // Checks and dispatches from a task of its own, after what is queued before it.
  void postWake() {
    if (wakePosted_) return;
    wakePosted_ = true;
    asio::post(io_, [this, generation = generation_] { wake(generation); });
  }

  // Completions of a wait that was cancelled arrive late and are ignored by their generation.
  void cancelWait() {
    ++generation_;
    waiting_ = false;
    wakePosted_ = false;
    timerArmed_ = false;
    for (auto& descriptor : descriptors_) {
      // Deregisters and cancels the waits; the descriptor stays open for GLib.
      descriptor->release();
    }
    descriptors_.clear();
    timer_.cancel();
  }

  // Runs on the main thread from the io_context: ends the wait of `generation` and runs what GLib
  // has ready.
  void wake(std::uint64_t generation) {
    if (generation != generation_) return;
    cancelWait();
    std::vector<pollfd> ready(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      ready[i] = {fds_[i].fd, static_cast<short>(fds_[i].events), 0};
    }
    // Zero timeout: only reads the readiness that woke us, never waits.
    if (!ready.empty() && ::poll(ready.data(), ready.size(), 0) < 0) {
      for (auto& p : ready)
        p.revents = 0;
    }
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      fds_[i].revents = static_cast<gushort>(ready[i].revents);
    }
    GMainContext* context = g_main_context_default();
    if (g_main_context_check(context, maxPriority_, fds_.data(), static_cast<gint>(fds_.size()))) {
      g_main_context_dispatch(context);
    }
    refresh();
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  std::vector<GPollFD> fds_;
  gint maxPriority_ = 0;
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool wakePosted_ = false;
  bool timerArmed_ = false;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> descriptors_;
  bool reportedUnwatchable_ = false;
};

// Lives for the rest of the process, as the main run loop does.
GLibBridge* gGLibBridge = nullptr;

}  // namespace

bool attachGLibToMainRunLoop() {
  if (gGLibBridge) return true;
  auto& loop = RunLoop::main();
  if (!loop.isMainThread()) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "GLib's main context can only be attached on the main thread");
    return false;
  }
  // The main thread owns the default context from now on; GLib's own nested loops (a modal
  // dialog) run on this thread too and may still iterate it.
  if (!g_main_context_acquire(g_main_context_default())) {
    reportDiagnostic(DiagnosticLevel::Error,
                     "GLib's default main context is owned by another thread");
    return false;
  }
  gGLibBridge = new GLibBridge(loop.context());
  loop.addBeforeWaitingObserver([] { gGLibBridge->refresh(); });
  gGLibBridge->refresh();
  return true;
}

bool isGLibAttachedToMainRunLoop() {
  return gGLibBridge != nullptr;
}

}  // namespace platform
