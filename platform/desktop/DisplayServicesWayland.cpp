// How the Wayland connection is served. Everything happens on the main thread: the calls of the
// interface, and the compositor's events. Requests that need an answer (a new gamma control's
// size) wait for it with a round trip. Otherwise the connection's descriptor is watched by the
// main run loop's own io_context: when it becomes readable, the events are read without blocking
// (prepare, poll with no timeout, read or cancel) and dispatched to the listeners below, which only
// update the output records; a burst that changed the outputs posts one notification. libwayland
// owns the descriptor: the watch releases it instead of closing it.
#include "platform/desktop/DisplayServicesWayland.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "platform/desktop/Edid.h"
#include "platform/desktop/GammaRamp.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"
#include "wlr-gamma-control-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace platform {
namespace {

// The output listener handles events up to version 4 (name, description). Binding at no more than
// this keeps the compositor from sending events the table lacks; older compositors simply send
// fewer.
constexpr std::uint32_t kOutputVersion = 4;
// The xdg-output listener covers events up to version 3, so the manager is bound at no higher
// version.
constexpr std::uint32_t kXdgOutputManagerVersion = 3;
// An EDID is 128 bytes a block, at most 256 blocks.
constexpr std::size_t kMaxEdidBytes = 256 * 128;

// A table that changes nothing: each entry is its own position.
bool isIdentityTable(const float* table, std::uint32_t tableSize) {
  // Callers check tableSize >= 2 first. For tableSize 5 the expected entries are 0, 0.25, 0.5,
  // 0.75 and 1, each within 1e-4. The negated comparison also treats a NaN entry as not matching.
  for (std::uint32_t i = 0; i < tableSize; ++i) {
    const double expected = static_cast<double>(i) / (tableSize - 1);
    if (!(std::fabs(table[i] - expected) < 1e-4)) return false;
  }
  return true;
}

// The EDID the kernel exposes for the connector: /sys/class/drm/card<N>-<name>/edid.
std::vector<std::uint8_t> readConnectorEdid(const std::filesystem::path& drm,
                                            const std::string& name) {
  // An output whose name has not arrived yet has no connector to look up.
  if (name.empty()) return {};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(drm, error)) {
    const std::string file = entry.path().filename().string();
    const auto dash = file.find('-');
    // Matches directory entries such as "card0-DP-1": they start with "card" and the text after
    // the first dash is the connector name. The first matching card wins.
    if (file.rfind("card", 0) != 0 || dash == std::string::npos || file.substr(dash + 1) != name)
      continue;
    std::ifstream in(entry.path() / "edid", std::ios::binary);
    // Reads at most kMaxEdidBytes and shrinks to what was read; a missing or unreadable edid file
    // leaves gcount at 0 and gives an empty vector.
    std::vector<std::uint8_t> bytes(kMaxEdidBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    return bytes;
  }
  return {};
}

}  // namespace

// Holds the connection, the bound globals and one record per wl_output. Listeners receive raw
// pointers to this struct or to an Output record, so both must outlive their proxies.
struct WaylandDisplayServices::Impl {
  struct Output {
    // Lets the output listeners, which only get the record, mark the owner's outputs as changed.
    Impl* owner = nullptr;
    std::uint32_t globalName = 0;
    wl_output* output = nullptr;
    std::uint32_t version = 0;
    zxdg_output_v1* xdgOutput = nullptr;
    std::string name;
    std::string xdgName;
    Rect frame;
    Rect logicalFrame;
    // Set by either xdg-output event; screens() then prefers the logical frame over the mode-based
    // one.
    bool hasLogicalFrame = false;
    zwlr_gamma_control_v1* control = nullptr;
    std::uint32_t gammaSize = 0;
    // Set when the compositor refuses gamma control. Nothing here clears it, so the output stays
    // at headroom 1 and non-identity loads fail for as long as the record lives.
    bool failed = false;
    bool failureLogged = false;
    // Cleared whenever a name arrives, so refreshIdentities reads the EDID again for the new
    // connector.
    bool edidRead = false;
    std::vector<std::uint8_t> edidBytes;
    EdidInfo edid;
    bool edidProblemLogged = false;
    // 0 until refreshIdentities runs, which never hands out 0.
    DisplayId id = 0;

    std::string connector() const { return xdgName.empty() ? name : xdgName; }
  };

  WaylandDisplayOptions options;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_gamma_control_manager_v1* gammaManager = nullptr;
  zxdg_output_manager_v1* xdgOutputManager = nullptr;
  // By registry name; records are kept by pointer, as the listeners hold them.
  std::map<std::uint32_t, std::unique_ptr<Output>> outputs;
  // Set by the listeners and by global add/remove; postIfChanged clears it when it posts.
  bool outputsChanged = false;
  std::vector<KeeperPanel> panels;

  std::shared_ptr<NotificationCenter> center;
  const void* sender = nullptr;
  std::unique_ptr<asio::posix::stream_descriptor> watch;
  // Once set, reads and round trips return false at once and the watch is not re-armed.
  bool connectionLost = false;

  // The descriptor belongs to libwayland, so the watch only cancels and releases it. Output
  // proxies go before the managers and the registry, and a final flush sends the destroy requests
  // before the disconnect.
  ~Impl() {
    if (watch) {
      watch->cancel();
      watch->release();
    }
    for (auto& [name, output] : outputs)
      destroyOutput(*output);
    outputs.clear();
    if (xdgOutputManager) zxdg_output_manager_v1_destroy(xdgOutputManager);
    if (gammaManager) zwlr_gamma_control_manager_v1_destroy(gammaManager);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }

  // --- Listeners ---------------------------------------------------------------------------

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view kind(interface);
    // An output may be announced before or after the xdg-output manager. Here it gets its xdg
    // output at once if the manager is known; otherwise the manager's branch below adds it.
    if (kind == wl_output_interface.name) {
      auto output = std::make_unique<Output>();
      output->owner = self;
      output->globalName = name;
      output->version = std::min(version, kOutputVersion);
      output->output = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, output->version));
      wl_output_add_listener(output->output, &kOutputListener, output.get());
      if (self->xdgOutputManager) self->addXdgOutput(*output);
      // Keyed by registry name so that global_remove, which carries only that name, can find the
      // record.
      self->outputs[name] = std::move(output);
      self->outputsChanged = true;
    } else if (kind == zwlr_gamma_control_manager_v1_interface.name && !self->gammaManager) {
      self->gammaManager = static_cast<zwlr_gamma_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_gamma_control_manager_v1_interface, 1));
    } else if (kind == zxdg_output_manager_v1_interface.name && !self->xdgOutputManager) {
      self->xdgOutputManager = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface,
                           std::min(version, kXdgOutputManagerVersion)));
      // Outputs announced before the manager get their xdg outputs now. addXdgOutput skips any
      // output that already has one.
      for (auto& [n, output] : self->outputs)
        self->addXdgOutput(*output);
    }
  }

  static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<Impl*>(data);
    const auto found = self->outputs.find(name);
    // The removal of any global other than an output, including the managers, is ignored.
    if (found == self->outputs.end()) return;
    self->destroyOutput(*found->second);
    self->outputs.erase(found);
    self->outputsChanged = true;
  }

  static constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

  // Only the position is kept here; the size comes from the current mode.
  static void onGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                         std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    auto* output = static_cast<Output*>(data);
    output->frame.x = x;
    output->frame.y = y;
  }
  static void onMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                     std::int32_t height, std::int32_t) {
    // Modes other than the current one are ignored, so the frame's size is the current mode's size
    // in pixels.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    auto* output = static_cast<Output*>(data);
    output->frame.width = width;
    output->frame.height = height;
  }
  static void onDone(void* data, wl_output*) {
    // Ends one batch of output events. The change is posted later, by postIfChanged, not here.
    static_cast<Output*>(data)->owner->outputsChanged = true;
  }
  static void onScale(void*, wl_output*, std::int32_t) {}
  static void onName(void* data, wl_output*, const char* name) {
    auto* output = static_cast<Output*>(data);
    output->name = name ? name : "";
    // A new connector name may mean a different EDID, so it is read again.
    output->edidRead = false;
  }
  static void onDescription(void*, wl_output*, const char*) {}

  static constexpr wl_output_listener kOutputListener = {onGeometry, onMode, onDone,
                                                         onScale,    onName, onDescription};

  static void onLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<Output*>(data);
    output->logicalFrame.x = x;
    output->logicalFrame.y = y;
    output->hasLogicalFrame = true;
  }
  static void onLogicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* output = static_cast<Output*>(data);
    output->logicalFrame.width = width;
    output->logicalFrame.height = height;
    output->hasLogicalFrame = true;
  }
  static void onXdgDone(void* data, zxdg_output_v1*) {
    static_cast<Output*>(data)->owner->outputsChanged = true;
  }
  static void onXdgName(void* data, zxdg_output_v1*, const char* name) {
    auto* output = static_cast<Output*>(data);
    output->xdgName = name ? name : "";
    // The xdg name takes precedence over the wl_output name in connector(), so it too forces a new
    // EDID read.
    output->edidRead = false;
  }
  static void onXdgDescription(void*, zxdg_output_v1*, const char*) {}

  static constexpr zxdg_output_v1_listener kXdgOutputListener = {
      onLogicalPosition, onLogicalSize, onXdgDone, onXdgName, onXdgDescription};

  static void onGammaSize(void* data, zwlr_gamma_control_v1*, std::uint32_t size) {
    // Sent right after the control is created; loadTransferTable waits for it with a round trip.
    static_cast<Output*>(data)->gammaSize = size;
  }
  // After this event the compositor ignores the control, so the proxy is destroyed. The warning is
  // logged once per output, and the change is marked so that screens() reports the output again,
  // now with headroom 1.
  static void onGammaFailed(void* data, zwlr_gamma_control_v1*) {
    auto* output = static_cast<Output*>(data);
    output->failed = true;
    if (output->control) {
      zwlr_gamma_control_v1_destroy(output->control);
      output->control = nullptr;
    }
    if (!output->failureLogged) {
      output->failureLogged = true;
      reportDiagnostic(DiagnosticLevel::Warning,
                       fmt::format("The compositor refused gamma control of output {} (another "
                                   "program holds it, or the output has no gamma ramps); it is "
                                   "shown without a switch.",
                                   output->connector()));
    }
    output->owner->outputsChanged = true;
  }

  static constexpr zwlr_gamma_control_v1_listener kGammaListener = {onGammaSize, onGammaFailed};

  // --- Outputs -----------------------------------------------------------------------------

  void addXdgOutput(Output& output) {
    // Each output gets at most one xdg output, whichever path reaches here first.
    if (output.xdgOutput) return;
    output.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager, output.output);
    zxdg_output_v1_add_listener(output.xdgOutput, &kXdgOutputListener, &output);
  }

  // Leaves the record in place with null proxies; callers erase it. From version 3 release tells
  // the compositor the output is no longer used, while older versions can only destroy the proxy
  // locally.
  void destroyOutput(Output& output) {
    if (output.control) zwlr_gamma_control_v1_destroy(output.control);
    output.control = nullptr;
    if (output.xdgOutput) zxdg_output_v1_destroy(output.xdgOutput);
    output.xdgOutput = nullptr;
    if (output.output) {
      if (output.version >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
        wl_output_release(output.output);
      } else {
        wl_output_destroy(output.output);
      }
    }
    output.output = nullptr;
  }

  // Reads each output's EDID once its name is known, and gives every output its id.
  void refreshIdentities() {
    // Ids are given in registry-name order, so that order settles collisions. If two outputs hash
    // to 42, the one with the smaller registry name keeps 42 and the other gets 43.
    std::set<DisplayId> taken;
    for (auto& [n, output] : outputs) {
      if (!output->edidRead) {
        // The EDID is read once per connector name, not on every call.
        output->edidBytes = readConnectorEdid(options.drmDirectory, output->connector());
        output->edid = output->edidBytes.empty() ? EdidInfo{} : parseEdid(output->edidBytes);
        output->edidRead = true;
        // A damaged EDID is reported once per output, even though later name changes read it
        // again.
        if (!output->edidBytes.empty() && !output->edid.problem.empty() &&
            !output->edidProblemLogged) {
          output->edidProblemLogged = true;
          reportDiagnostic(DiagnosticLevel::Warning,
                           fmt::format("The EDID of output {} is damaged ({}).",
                                       output->connector(), output->edid.problem));
        }
      }
      // The key adds the EDID identity when it is valid, with the product code as 4 hex digits and
      // the serial as 8; a product code of 0x12 gives "0012". Without a valid EDID, outputs are
      // told apart by connector name alone.
      std::string key = "wayland/" + output->connector();
      if (output->edid.valid) {
        key += fmt::format("/{}-{:04x}-{:08x}", output->edid.manufacturer, output->edid.productCode,
                           output->edid.serialNumber);
      }
      DisplayId id = displayIdHash(key);
      // Two outputs that hash alike (or to 0, which no display has) take the next free id.
      while (id == 0 || taken.count(id))
        ++id;
      taken.insert(id);
      output->id = id;
    }
  }

  Output* outputWithId(DisplayId id) {
    // Refreshing first keeps the ids in step with those screens() reports.
    refreshIdentities();
    for (auto& [n, output] : outputs) {
      if (output->id == id) return output.get();
    }
    return nullptr;
  }

  // --- The connection ----------------------------------------------------------------------

  // Reads what has arrived, without waiting, and runs the listeners.
  bool readAndDispatch() {
    if (connectionLost) return false;
    // prepare_read fails while events are still queued, so those are dispatched first until the
    // read can be prepared.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return lose();
    }
    pollfd readable{wl_display_get_fd(display), POLLIN, 0};
    // The zero timeout never blocks. When nothing is readable, the prepared read must be
    // cancelled, or other readers of the connection would wait on it.
    if (::poll(&readable, 1, 0) > 0) {
      if (wl_display_read_events(display) < 0) return lose();
    } else {
      wl_display_cancel_read(display);
    }
    if (wl_display_dispatch_pending(display) < 0) return lose();
    // Sends any requests the listeners queued, such as destroys from onGammaFailed.
    wl_display_flush(display);
    return true;
  }

  // Logs the loss once and returns false, so callers can write return lose().
  bool lose() {
    if (!connectionLost) {
      connectionLost = true;
      reportDiagnostic(DiagnosticLevel::Error,
                       "The Wayland compositor closed the connection; the displays are no longer "
                       "changed.");
    }
    return false;
  }

  bool roundtrip() {
    if (connectionLost) return false;
    // Blocks until the compositor has handled every request sent so far, dispatching the events it
    // sent back in the meantime.
    if (wl_display_roundtrip(display) < 0) return lose();
    return true;
  }

  void postIfChanged() {
    if (!outputsChanged) return;
    outputsChanged = false;
    if (center) center->post(kApplicationDidChangeScreenParametersNotification, sender);
  }

  void armWatch() {
    if (!watch || connectionLost) return;
    wl_display_flush(display);
    // async_wait fires once, so the handler arms it again after each wake. The flush sends pending
    // requests before the wait begins.
    watch->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& e) {
      if (e) return;  // cancelled: the services are going away
      readAndDispatch();
      postIfChanged();
      armWatch();
    });
  }
};

constexpr wl_registry_listener WaylandDisplayServices::Impl::kRegistryListener;
constexpr wl_output_listener WaylandDisplayServices::Impl::kOutputListener;
constexpr zxdg_output_v1_listener WaylandDisplayServices::Impl::kXdgOutputListener;
constexpr zwlr_gamma_control_v1_listener WaylandDisplayServices::Impl::kGammaListener;

std::shared_ptr<WaylandDisplayServices> WaylandDisplayServices::open(
    const WaylandDisplayOptions& options, std::string* why) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // A null name makes libwayland use $WAYLAND_DISPLAY, else "wayland-0"; the error message follows
  // the same choice.
  const char* name = options.displayName.empty() ? nullptr : options.displayName.c_str();
  impl->display = wl_display_connect(name);
  if (!impl->display) {
    if (why) {
      *why = fmt::format(
          "no Wayland compositor answers on \"{}\"",
          name ? name
               : (std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "wayland-0"));
    }
    return nullptr;
  }
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &Impl::kRegistryListener, impl.get());
  // The globals, then what each output (and its xdg-output) says about itself.
  if (!impl->roundtrip() || !impl->roundtrip()) {
    if (why) *why = "the Wayland compositor closed the connection";
    return nullptr;
  }
  // Without the gamma manager no ramp can be loaded, so the compositor is not served at all.
  if (!impl->gammaManager) {
    if (why) {
      *why =
          "the Wayland compositor offers no gamma control (zwlr_gamma_control_manager_v1; GNOME "
          "and KDE do not)";
    }
    return nullptr;
  }
  // The outputs found while opening are not a change, so no notification is posted for them later.
  impl->outputsChanged = false;
  return std::shared_ptr<WaylandDisplayServices>(new WaylandDisplayServices(std::move(impl)));
}

WaylandDisplayServices::WaylandDisplayServices(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

WaylandDisplayServices::~WaylandDisplayServices() = default;

std::vector<Screen> WaylandDisplayServices::screens() const {
  // The method is const, but identities and EDIDs are updated through impl_.
  impl_->refreshIdentities();
  std::vector<Screen> screens;
  for (const auto& [n, output] : impl_->outputs) {
    const std::string connector = output->connector();
    // The name is the EDID's monitor name if it is non-empty, else the connector name, else
    // "Wayland output".
    const std::string name = output->edid.monitorName && !output->edid.monitorName->empty()
                                 ? *output->edid.monitorName
                                 : (connector.empty() ? "Wayland output" : connector);
    // An output whose gamma the compositor refused cannot be boosted: no switch for it.
    const double headroom = output->failed ? 1.0 : edrHeadroom(output->edid);
    // The logical frame is the compositor's scaled layout; the mode frame is used only if no
    // xdg-output data arrived.
    screens.push_back(Screen::make(output->id, name, headroom,
                                   output->hasLogicalFrame ? output->logicalFrame : output->frame));
  }
  return screens;
}

void WaylandDisplayServices::setScreenParametersNotification(
    std::shared_ptr<NotificationCenter> center, const void* sender) {
  impl_->center = std::move(center);
  impl_->sender = sender;
  // The watch is made only once; a later call only replaces the centre and the sender.
  if (impl_->watch) return;
  impl_->watch = std::make_unique<asio::posix::stream_descriptor>(
      RunLoop::main().context(), wl_display_get_fd(impl_->display));
  impl_->armWatch();
}

// Lets a caller pump events without the run loop. It returns whether the outputs changed and posts
// the change if a centre is set.
bool WaylandDisplayServices::dispatchPending() {
  impl_->readAndDispatch();
  const bool changed = impl_->outputsChanged;
  impl_->postIfChanged();
  impl_->outputsChanged = false;
  return changed;
}

const std::vector<KeeperPanel>& WaylandDisplayServices::keeperPanels() const {
  return impl_->panels;
}

int WaylandDisplayServices::loadTransferTable(DisplayId display, std::uint32_t tableSize,
                                              const float* red, const float* green,
                                              const float* blue) {
  // Tables shorter than two entries, or with a missing channel, are rejected before the connection
  // is touched.
  if (tableSize < 2 || !red || !green || !blue) return kDisplayIllegalArgument;
  // Queued events are dispatched first, so removals and renames are known before the id lookup.
  impl_->readAndDispatch();
  auto* output = impl_->outputWithId(display);
  if (!output) return kDisplayIllegalArgument;
  // An identity table succeeds even on an output whose control failed, because dropping the
  // control already gives the output's own ramps.
  if (isIdentityTable(red, tableSize) && isIdentityTable(green, tableSize) &&
      isIdentityTable(blue, tableSize)) {
    // Nothing to change: without a control the compositor shows the output's own ramps.
    if (output->control) {
      zwlr_gamma_control_v1_destroy(output->control);
      output->control = nullptr;
      wl_display_flush(impl_->display);
    }
    return kDisplaySuccess;
  }
  if (output->failed) return kDisplayFailure;
  if (!output->control) {
    // Reset so a size left from an earlier control is not used if the compositor sends none.
    output->gammaSize = 0;
    output->control =
        zwlr_gamma_control_manager_v1_get_gamma_control(impl_->gammaManager, output->output);
    zwlr_gamma_control_v1_add_listener(output->control, &Impl::kGammaListener, output);
    // The size (or the refusal) comes at once.
    if (!impl_->roundtrip()) return kDisplayFailure;
    // The round trip may have dispatched the output's removal.
    output = impl_->outputWithId(display);
    if (!output || output->failed || !output->control) return kDisplayFailure;
  }
  const std::uint32_t size = output->gammaSize;
  // A size of 0 (none was sent) or 1 gives no usable ramp.
  if (size < 2) return kDisplayFailure;
  // All red values come first, then green, then blue, each with size entries: a size of 256 gives
  // 768 values, or 1536 bytes.
  std::vector<std::uint16_t> ramps(static_cast<std::size_t>(size) * 3);
  for (std::uint32_t i = 0; i < size; ++i) {
    // Each entry samples the caller's table at ramp position i of size, so the table size and the
    // ramp size need not match.
    ramps[i] = gammaRampValue(red, tableSize, i, size);
    ramps[size + i] = gammaRampValue(green, tableSize, i, size);
    ramps[2 * size + i] = gammaRampValue(blue, tableSize, i, size);
  }
  // The ramps go to the compositor in a memory file, read from its start.
  const int fd = ::memfd_create("glowmark-gamma", MFD_CLOEXEC);
  if (fd < 0) return kDisplayFailure;
  const auto bytes = ramps.size() * sizeof(std::uint16_t);
  const bool written = ::write(fd, ramps.data(), bytes) == static_cast<ssize_t>(bytes) &&
                       ::lseek(fd, 0, SEEK_SET) == 0;
  // libwayland keeps its own copy of a descriptor sent in a request, so ours is closed right away
  // in either case.
  if (written) zwlr_gamma_control_v1_set_gamma(output->control, fd);
  ::close(fd);
  if (!written) return kDisplayFailure;
  // The request is only queued until flushed; without this the ramp would wait for the next read
  // or round trip.
  wl_display_flush(impl_->display);
  return kDisplaySuccess;
}

void WaylandDisplayServices::restoreAllDisplays() {
  // Destroying a control gives its output back to the compositor's own ramps. Failed outputs have
  // no control left, and the connection is flushed only if something was destroyed.
  bool destroyed = false;
  for (auto& [n, output] : impl_->outputs) {
    if (!output->control) continue;
    zwlr_gamma_control_v1_destroy(output->control);
    output->control = nullptr;
    destroyed = true;
  }
  if (destroyed) wl_display_flush(impl_->display);
}

void WaylandDisplayServices::orderFrontKeeperPanel(const KeeperPanel& panel) {
  // Only recorded: nothing is shown on Wayland.
  impl_->panels.push_back(panel);
}

}  // namespace platform
