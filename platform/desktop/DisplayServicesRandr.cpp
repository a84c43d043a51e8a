/*
 * Drives X displays through RandR. It lists the active outputs as screens, with ids derived from
 * the output name and EDID, loads gamma ramps onto their CRTCs and restores the originals. Before
 * a CRTC's ramp is first changed, its original is read and written to a per-display JSON state
 * file. restoreAllDisplays loads the originals back and removes that file, and open repairs from a
 * file left by a run that did not end cleanly. A second X connection on its own thread watches for
 * RandR changes and posts the screen-parameters notification on the main queue.
 */
#include "platform/desktop/DisplayServicesRandr.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "platform/desktop/Edid.h"
#include "platform/desktop/GammaRamp.h"
#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Paths.h"

// Xlib defines macros (None, Bool, Status, True, False) that clash with C++ code: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform {
namespace {

// EDIDs are at most 256 blocks of 128 bytes; the property is read in 32-bit units.
constexpr long kMaxEdidUnits = 256 * 128 / 4;
// Output property changes are included so that a new EDID on the same output counts as a screen
// change; isScreenChange accepts property notifies only for the EDID atom.
constexpr unsigned long kRandrEvents = RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                                       RROutputChangeNotifyMask | RROutputPropertyNotifyMask;

// X errors arrive through one process-wide handler; the default one ends the process. Ours
// reports them and counts them per thread, so that a call can tell whether its requests failed.
thread_local unsigned xErrorCount = 0;

// Returning 0 lets the program go on. setRamp and readRamp compare this thread's count before and
// after their own requests to tell whether those requests failed.
int onXError(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text);
  ++xErrorCount;
  reportDiagnostic(DiagnosticLevel::Warning, fmt::format("X error: {} (request {}.{})", text,
                                                         static_cast<unsigned>(event->request_code),
                                                         static_cast<unsigned>(event->minor_code)));
  return 0;
}

// call_once makes both steps happen once per process; open calls this before its first
// XOpenDisplay, so the handler is in place for every connection.
void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(onXError);
  });
}

// A display name as part of a file name: ":0" stays, "/tmp/x:0" becomes "_tmp_x_0".
std::string fileNamePart(std::string_view displayName) {
  // Each byte is passed to isalnum as an unsigned char, so bytes above 127 are handled without
  // undefined behaviour.
  std::string out;
  for (char c : displayName)
    out +=
        std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ? c : '_';
  return out;
}

// One 16-bit channel per colour; setRamp loads a ramp only when all three channels have the CRTC's
// gamma size.
struct Ramp {
  std::vector<unsigned short> red, green, blue;
};

// `screen` is the X screen index. `id` stays 0 until assignIds runs over the whole list.
struct OutputRecord {
  int screen = 0;
  RROutput output = 0;
  RRCrtc crtc = 0;
  std::string name;
  std::vector<std::uint8_t> edidBytes;
  EdidInfo edid;
  DisplayId id = 0;
  Rect frame;
};

// The original ramp of one CRTC, as kept in the state file.
struct SavedRamp {
  int screen = 0;
  unsigned long crtc = 0;
  std::string output;
  Ramp ramp;
};

// The largest gamma ramp X offers (its entries are 16-bit indices).
constexpr std::size_t kMaxRampSize = 65536;

// The value of `value` when it is an integer (not a fraction, not text) from `low` to `high`.
std::optional<std::int64_t> integerIn(const nlohmann::json& value, std::int64_t low,
                                      std::int64_t high) {
  // An unsigned value is compared as uint64 before conversion, so a number above INT64_MAX is
  // refused instead of wrapping to a negative int64 that might pass the range check.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(high)) return std::nullopt;
  } else if (!value.is_number_integer()) {
    return std::nullopt;
  }
  const auto number = value.get<std::int64_t>();
  if (number < low || number > high) return std::nullopt;
  return number;
}

// One channel of a saved ramp: 1 to 65536 integers from 0 to 65535.
std::optional<std::vector<unsigned short>> rampChannel(const nlohmann::json& value) {
  // Non-arrays, empty arrays and arrays longer than the largest X ramp are refused before any
  // entry is read.
  if (!value.is_array() || value.empty() || value.size() > kMaxRampSize) return std::nullopt;
  std::vector<unsigned short> channel;
  channel.reserve(value.size());
  for (const auto& entry : value) {
    const auto number = integerIn(entry, 0, 65535);
    if (!number) return std::nullopt;
    channel.push_back(static_cast<unsigned short>(*number));
  }
  return channel;
}

// The ramps of a state file written for `displayName`, or nothing with what is wrong in
// `problem`. Nothing in it is taken on trust: a value that X could not have given us (out of
// range, a fraction, another display's) would be loaded onto a screen as it is, wrapped.
std::optional<std::vector<SavedRamp>> parseSavedRamps(const std::string& content,
                                                      const std::string& displayName,
                                                      int screenCount, std::string* problem) {
  // Writes through `problem` unconditionally, so callers must pass a valid pointer.
  auto fail = [&](std::string why) -> std::optional<std::vector<SavedRamp>> {
    *problem = std::move(why);
    return std::nullopt;
  };
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  const auto document = nlohmann::json::parse(content, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return fail("not a JSON object");
  const auto display = document.find("display");
  if (display == document.end() || !display->is_string()) return fail("no \"display\" name");
  // A file written for another display is refused whole, so that display's screen indices and CRTC
  // ids are never applied here.
  if (display->get<std::string>() != displayName) {
    return fail(fmt::format("written for the display {}, not {}", display->get<std::string>(),
                            displayName));
  }
  const auto ramps = document.find("ramps");
  if (ramps == document.end() || !ramps->is_array()) return fail("no \"ramps\" list");
  std::vector<SavedRamp> saved;
  for (const auto& entry : *ramps) {
    if (!entry.is_object() || !entry.contains("screen") || !entry.contains("crtc") ||
        !entry.contains("output") || !entry.contains("red") || !entry.contains("green") ||
        !entry.contains("blue")) {
      return fail("a ramp without screen, crtc, output, red, green and blue");
    }
    SavedRamp ramp;
    // With a screenCount of 0 the upper bound is -1, so every entry is refused.
    const auto screen = integerIn(entry["screen"], 0, screenCount - 1);
    if (!screen)
      return fail(fmt::format("screen {} is not one of this display's", entry["screen"].dump()));
    ramp.screen = static_cast<int>(*screen);
    // CRTCs are X resource ids, 29 bits wide.
    const auto crtc = integerIn(entry["crtc"], 1, 0x1FFFFFFF);
    if (!crtc) return fail(fmt::format("CRTC {} is no resource id", entry["crtc"].dump()));
    ramp.crtc = static_cast<unsigned long>(*crtc);
    if (!entry["output"].is_string()) return fail("an output name that is not text");
    ramp.output = entry["output"].get<std::string>();
    auto red = rampChannel(entry["red"]);
    auto green = rampChannel(entry["green"]);
    auto blue = rampChannel(entry["blue"]);
    if (!red || !green || !blue) {
      return fail(
          fmt::format("the ramp of output {} holds a value that is not an integer from 0 "
                      "to 65535",
                      ramp.output));
    }
    // All three channels must have red's length, the same rule setRamp applies before loading.
    if (green->size() != red->size() || blue->size() != red->size()) {
      return fail(fmt::format("the channels of output {} differ in length", ramp.output));
    }
    // A flat channel (all zero, say) shows no picture: no screen had it as its original.
    for (const auto* channel : {&*red, &*green, &*blue}) {
      // A single-entry channel is not called flat here, since size > 1 is required first.
      if (channel->size() > 1 &&
          std::all_of(channel->begin(), channel->end(),
                      [&](unsigned short value) { return value == channel->front(); })) {
        return fail(fmt::format("a channel of output {} is flat", ramp.output));
      }
    }
    ramp.ramp = Ramp{std::move(*red), std::move(*green), std::move(*blue)};
    saved.push_back(std::move(ramp));
  }
  return saved;
}

}  // namespace

// Everything behind RandrDisplayServices; its destructor is the only place the watcher is stopped
// and the connections are closed.
struct RandrDisplayServices::Impl {
  Display* display = nullptr;
  std::string displayName;
  std::filesystem::path stateFile;
  Atom edidAtom = 0;
  int eventBase = 0;

  // Guards the main connection and everything below it.
  mutable std::mutex mutex;
  // Keyed by (screen, CRTC), so a CRTC's first original is kept however often its ramp changes;
  // the map's ordering also fixes the order of entries in the state file.
  std::map<std::pair<int, RRCrtc>, SavedRamp> originals;
  // True between a successful writeStateFile and the next removeStateFile; loadTransferTable
  // rewrites the file whenever this is false.
  bool stateFileWritten = false;
  // The EDID each output had when its problem was last reported, so that it is said once.
  mutable std::map<RROutput, std::vector<std::uint8_t>> reportedEdids;
  std::vector<KeeperPanel> panels;

  // Screen-change watching: its own connection, thread and wake-up pipe.
  Display* eventDisplay = nullptr;
  std::thread watcher;
  // [0] is the read end polled by the watcher, [1] the write end the destructor writes to; -1
  // means not opened.
  int wakeFds[2] = {-1, -1};
  std::mutex notifyMutex;
  std::shared_ptr<NotificationCenter> center;
  const void* sender = nullptr;

  // Writing one byte wakes the watcher's poll so that watch returns and join can finish. The pipe
  // and the event connection are closed only after the thread has stopped using them.
  ~Impl() {
    if (watcher.joinable()) {
      const char byte = 0;
      [[maybe_unused]] auto written = ::write(wakeFds[1], &byte, 1);
      watcher.join();
    }
    for (int fd : wakeFds) {
      if (fd >= 0) ::close(fd);
    }
    if (eventDisplay) XCloseDisplay(eventDisplay);
    if (display) XCloseDisplay(display);
  }

  // Reads up to kMaxEdidUnits 32-bit units from offset 0, without deleting the property and
  // without pending values. Only 8-bit data is accepted, where `items` counts bytes; any failure
  // yields an empty vector.
  std::vector<std::uint8_t> readEdid(RROutput output) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::uint8_t> bytes;
    if (XRRGetOutputProperty(display, output, edidAtom, 0, kMaxEdidUnits, False, False,
                             AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
        data && format == 8) {
      bytes.assign(data, data + items);
    }
    if (data) XFree(data);
    return bytes;
  }

  // The outputs that drive an active CRTC, with their ids. Holds `mutex`.
  std::vector<OutputRecord> listOutputs() const {
    std::vector<OutputRecord> records;
    for (int s = 0; s < ScreenCount(display); ++s) {
      XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, RootWindow(display, s));
      if (!resources) continue;
      for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) continue;
        XRRCrtcInfo* crtc = info->crtc ? XRRGetCrtcInfo(display, resources, info->crtc) : nullptr;
        if (crtc && crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
          OutputRecord record;
          record.screen = s;
          record.output = resources->outputs[i];
          record.crtc = info->crtc;
          record.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
          record.edidBytes = readEdid(record.output);
          record.edid = parseEdid(record.edidBytes);
          record.frame = Rect{static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                              static_cast<double>(crtc->width), static_cast<double>(crtc->height)};
          records.push_back(std::move(record));
        }
        if (crtc) XRRFreeCrtcInfo(crtc);
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(resources);
    }
    assignIds(records);
    return records;
  }

  // The key is screen and output name, plus the EDID's manufacturer, product code and serial when
  // it is valid; for example, product code 0x1a and serial 255 add "-001a-000000ff" after the
  // manufacturer. Collisions are settled in list order, so the first output keeps the hashed id.
  static void assignIds(std::vector<OutputRecord>& records) {
    std::set<DisplayId> taken;
    for (auto& record : records) {
      std::string key = fmt::format("{}/{}", record.screen, record.name);
      if (record.edid.valid) {
        key += fmt::format("/{}-{:04x}-{:08x}", record.edid.manufacturer, record.edid.productCode,
                           record.edid.serialNumber);
      }
      DisplayId id = displayIdHash(key);
      // Two outputs that hash alike (or to 0, which no display has) take the next free id.
      while (id == 0 || taken.count(id))
        ++id;
      taken.insert(id);
      record.id = id;
    }
  }

  // Silent when there are no EDID bytes or no problem. A changed EDID on the same output is
  // reported again. The map is mutable because the const screens() calls this.
  void reportEdidProblem(const OutputRecord& record) const {
    if (record.edidBytes.empty() || record.edid.problem.empty()) return;
    auto& reported = reportedEdids[record.output];
    if (reported == record.edidBytes) return;
    reported = record.edidBytes;
    reportDiagnostic(DiagnosticLevel::Warning,
                     fmt::format("the EDID of output {} is damaged ({}); its headroom is 1.0",
                                 record.name, record.edid.problem));
  }

  // Lets a saved CRTC id be checked against the current layout before a ramp is loaded onto it; an
  // out-of-range screen or missing resources give false.
  bool crtcExists(int screen, RRCrtc crtc) const {
    if (screen < 0 || screen >= ScreenCount(display)) return false;
    XRRScreenResources* resources =
        XRRGetScreenResourcesCurrent(display, RootWindow(display, screen));
    if (!resources) return false;
    const bool found = std::find(resources->crtcs, resources->crtcs + resources->ncrtc, crtc) !=
                       resources->crtcs + resources->ncrtc;
    XRRFreeScreenResources(resources);
    return found;
  }

  // Loads a ramp; false when its size is not the CRTC's or X refused it.
  bool setRamp(RRCrtc crtc, const Ramp& ramp) {
    // A saved ramp for a CRTC whose gamma size has since changed is refused here, and is not
    // stretched to fit.
    const int size = XRRGetCrtcGammaSize(display, crtc);
    if (size <= 0 || static_cast<std::size_t>(size) != ramp.red.size() ||
        ramp.green.size() != ramp.red.size() || ramp.blue.size() != ramp.red.size()) {
      return false;
    }
    XRRCrtcGamma* gamma = XRRAllocGamma(size);
    if (!gamma) return false;
    std::copy(ramp.red.begin(), ramp.red.end(), gamma->red);
    std::copy(ramp.green.begin(), ramp.green.end(), gamma->green);
    std::copy(ramp.blue.begin(), ramp.blue.end(), gamma->blue);
    // The count is taken before the request, and XSync makes the server report any error for it
    // before the comparison; without the sync, an error could arrive after this returns true.
    const unsigned errors = xErrorCount;
    XRRSetCrtcGamma(display, crtc, gamma);
    XRRFreeGamma(gamma);
    XSync(display, False);
    return xErrorCount == errors;
  }

  // Yields nothing when X gives no ramp, a ramp of one entry or fewer, or an X error during the
  // read.
  std::optional<Ramp> readRamp(RRCrtc crtc) const {
    const unsigned errors = xErrorCount;
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(display, crtc);
    if (!gamma) return std::nullopt;
    std::optional<Ramp> ramp;
    if (gamma->size > 1 && xErrorCount == errors) {
      ramp = Ramp{{gamma->red, gamma->red + gamma->size},
                  {gamma->green, gamma->green + gamma->size},
                  {gamma->blue, gamma->blue + gamma->size}};
    }
    XRRFreeGamma(gamma);
    return ramp;
  }

  // Writes every saved original, old and new, into one document. stateFileWritten is set only
  // after the directory exists and the atomic write succeeded.
  bool writeStateFile() {
    nlohmann::ordered_json ramps = nlohmann::ordered_json::array();
    for (const auto& [key, saved] : originals) {
      ramps.push_back({{"screen", saved.screen},
                       {"crtc", saved.crtc},
                       {"output", saved.output},
                       {"red", saved.ramp.red},
                       {"green", saved.ramp.green},
                       {"blue", saved.ramp.blue}});
    }
    nlohmann::ordered_json document = {{"display", displayName}, {"ramps", ramps}};
    if (!createDirectories(stateFile.parent_path())) return false;
    if (!writeFileAtomically(stateFile, document.dump())) return false;
    stateFileWritten = true;
    return true;
  }

  // A file that is already gone produces no error. A failed removal is reported, yet the flag is
  // still cleared, so the next loadTransferTable rewrites the file.
  void removeStateFile() {
    std::error_code ec;
    std::filesystem::remove(stateFile, ec);
    if (ec) {
      reportDiagnostic(DiagnosticLevel::Error,
                       fmt::format("cannot remove {}: {}", stateFile.string(), ec.message()));
    }
    stateFileWritten = false;
  }

  // Puts back the ramps a run that did not end cleanly left in the state file, then removes it.
  void repairFromStateFile() {
    StoredFileRead read = readStoredFile(stateFile);
    // No file means the last run ended cleanly, or never changed a ramp.
    if (read.outcome == StoredFileRead::Outcome::Missing) return;
    std::optional<std::vector<SavedRamp>> saved;
    // Used when reading failed without a message of its own.
    std::string problem = read.problem.empty() ? "not readable" : read.problem;
    if (read.outcome == StoredFileRead::Outcome::Read) {
      saved = parseSavedRamps(read.content, displayName, ScreenCount(display), &problem);
    }
    // A damaged file is moved aside, neither applied nor deleted, and none of its ramps are
    // loaded.
    if (!saved) {
      auto aside = moveDamagedFileAside(stateFile);
      reportDiagnostic(
          DiagnosticLevel::Error,
          fmt::format("the saved gamma ramps {} are damaged ({}); moved to {} and "
                      "not applied",
                      stateFile.string(), problem, aside ? aside->string() : "nowhere"));
      return;
    }
    for (const auto& entry : *saved) {
      // setRamp is tried only for a CRTC that still exists; each entry is reported either way.
      const bool restored = crtcExists(entry.screen, entry.crtc) && setRamp(entry.crtc, entry.ramp);
      reportDiagnostic(
          restored ? DiagnosticLevel::Info : DiagnosticLevel::Warning,
          fmt::format("{} the gamma ramp of output {} (CRTC {}) left by a run that did not end "
                      "cleanly",
                      restored ? "restored" : "could not restore", entry.output, entry.crtc));
    }
    // The file is removed even when some entries failed, so they are not retried by a later run.
    removeStateFile();
  }

  // XRRUpdateConfiguration refreshes Xlib's cached screen information for the event connection. An
  // output property change counts only when it is the EDID property.
  bool isScreenChange(XEvent& event) const {
    if (event.type == eventBase + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      return true;
    }
    if (event.type != eventBase + RRNotify) return false;
    const auto* notify = reinterpret_cast<const XRRNotifyEvent*>(&event);
    switch (notify->subtype) {
      case RRNotify_CrtcChange:
      case RRNotify_OutputChange:
        return true;
      case RRNotify_OutputProperty:
        return reinterpret_cast<const XRROutputPropertyNotifyEvent*>(&event)->property == edidAtom;
      default:
        return false;
    }
  }

  // center and sender are copied under notifyMutex, so setScreenParametersNotification can replace
  // them while this runs. The captured shared_ptr keeps the center alive until the main queue
  // posts.
  void postScreenChange() {
    std::shared_ptr<NotificationCenter> target;
    const void* object = nullptr;
    {
      std::lock_guard lock(notifyMutex);
      target = center;
      object = sender;
    }
    if (!target) return;
    DispatchQueue::main()->async([target, object] {
      target->post(kApplicationDidChangeScreenParametersNotification, object);
    });
  }

  // All buffered events are drained before sleeping, and a batch of changes posts one
  // notification. Events Xlib has already read into its queue would not make the socket readable,
  // so poll alone could miss them.
  void watch() {
    const int xfd = ConnectionNumber(eventDisplay);
    while (true) {
      bool changed = false;
      while (XPending(eventDisplay) > 0) {
        XEvent event;
        XNextEvent(eventDisplay, &event);
        changed = isScreenChange(event) || changed;
      }
      if (changed) postScreenChange();
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // A poll interrupted by a signal is simply retried.
        if (errno == EINTR) continue;
        reportDiagnostic(DiagnosticLevel::Error,
                         "screen changes are no longer watched: poll failed");
        return;
      }
      // Anything on the wake pipe means the destructor wants the thread to end.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        reportDiagnostic(DiagnosticLevel::Error,
                         "screen changes are no longer watched: the X connection was lost");
        return;
      }
    }
  }
};

RandrDisplayServices::RandrDisplayServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RandrDisplayServices::~RandrDisplayServices() = default;

// Wayland is refused before any X connection is opened, and the error handler is installed before
// XOpenDisplay. The state file is repaired before the object exists, so no caller can change a
// ramp first.
std::shared_ptr<RandrDisplayServices> RandrDisplayServices::open(const RandrDisplayOptions& options,
                                                                 std::string* why) {
  auto fail = [&](std::string reason) -> std::shared_ptr<RandrDisplayServices> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  if (!options.waylandDisplay.empty()) {
    return fail(fmt::format(
        "the session runs Wayland (WAYLAND_DISPLAY={}), and gamma ramps set through XWayland do "
        "not reach the screen",
        options.waylandDisplay));
  }
  installErrorHandler();
  auto impl = std::make_unique<Impl>();
  // A null name lets Xlib take the display from DISPLAY.
  const char* name = options.displayName.empty() ? nullptr : options.displayName.c_str();
  impl->display = XOpenDisplay(name);
  if (!impl->display) {
    const char* shown = name ? name : ::getenv("DISPLAY");
    if (!shown || !*shown) return fail("no X display is set (DISPLAY is empty)");
    return fail(fmt::format("cannot open the X display {}", shown));
  }
  // The name Xlib actually connected to names the state file and must match the "display" recorded
  // in it.
  impl->displayName = DisplayString(impl->display);
  int errorBase = 0, major = 0, minor = 0;
  // CRTC gamma and output queries need RandR 1.2; for example, version 1.1 fails because its major
  // is 1 and its minor is below 2.
  if (!XRRQueryExtension(impl->display, &impl->eventBase, &errorBase) ||
      !XRRQueryVersion(impl->display, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
    return fail(fmt::format("the X display {} has no RandR 1.2 or later", impl->displayName));
  }
  impl->edidAtom = XInternAtom(impl->display, RR_PROPERTY_RANDR_EDID, False);
  // For example, the display ":0" uses "gamma-ramps-:0.json".
  impl->stateFile =
      options.stateDirectory / ("gamma-ramps-" + fileNamePart(impl->displayName) + ".json");

  std::lock_guard lock(impl->mutex);
  for (const auto& record : impl->listOutputs()) {
    if (record.name.starts_with("XWAYLAND")) {
      return fail(fmt::format(
          "the X display {} is XWayland (output {}), and its gamma ramps do not reach the screen",
          impl->displayName, record.name));
    }
  }
  // Runs under the mutex, and the repair removes the old file before any new original is saved.
  impl->repairFromStateFile();
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<RandrDisplayServices>(new RandrDisplayServices(std::move(impl)));
}

// Queries X afresh on every call. The EDID's monitor name is preferred over the output name, and
// the headroom comes from edrHeadroom.
std::vector<Screen> RandrDisplayServices::screens() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Screen> screens;
  for (const auto& record : impl_->listOutputs()) {
    impl_->reportEdidProblem(record);
    screens.push_back(Screen::make(record.id, record.edid.monitorName.value_or(record.name),
                                   edrHeadroom(record.edid), record.frame));
  }
  return screens;
}

// Later calls only replace the center and sender. The watcher starts at most once, and a call
// whose connection or pipe setup fails returns with no thread running.
void RandrDisplayServices::setScreenParametersNotification(
    std::shared_ptr<NotificationCenter> center, const void* sender) {
  {
    std::lock_guard lock(impl_->notifyMutex);
    impl_->center = std::move(center);
    impl_->sender = sender;
  }
  if (impl_->watcher.joinable()) return;
  impl_->eventDisplay = XOpenDisplay(impl_->displayName.c_str());
  if (!impl_->eventDisplay) {
    reportDiagnostic(DiagnosticLevel::Error,
                     fmt::format("cannot watch the screens of {}: the display cannot be opened",
                                 impl_->displayName));
    return;
  }
  // The pipe is non-blocking, so the destructor's wake-up write cannot block.
  if (::pipe2(impl_->wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    reportDiagnostic(DiagnosticLevel::Error, "cannot watch the screens: no pipe");
    return;
  }
  for (int s = 0; s < ScreenCount(impl_->eventDisplay); ++s)
    XRRSelectInput(impl_->eventDisplay, RootWindow(impl_->eventDisplay, s), kRandrEvents);
  // Selected before this returns: a change made after it is seen.
  XSync(impl_->eventDisplay, False);
  // The thread holds a raw Impl pointer; the Impl destructor joins it before any member it uses is
  // destroyed.
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
}

// The panels passed to orderFrontKeeperPanel, in the order they arrived.
const std::vector<KeeperPanel>& RandrDisplayServices::keeperPanels() const {
  return impl_->panels;
}

std::filesystem::path RandrDisplayServices::savedRampsFile() const {
  return impl_->stateFile;
}

int RandrDisplayServices::loadTransferTable(DisplayId display, std::uint32_t tableSize,
                                            const float* red, const float* green,
                                            const float* blue) {
  // A table needs at least two entries and all three channels.
  if (tableSize < 2 || !red || !green || !blue) return kDisplayIllegalArgument;
  std::lock_guard lock(impl_->mutex);
  const auto records = impl_->listOutputs();
  auto record = std::find_if(records.begin(), records.end(),
                             [&](const OutputRecord& r) { return r.id == display; });
  if (record == records.end()) return kDisplayIllegalArgument;
  const int size = XRRGetCrtcGammaSize(impl_->display, record->crtc);
  // A CRTC with no gamma ramp, or a single entry, cannot take a table.
  if (size < 2) return kDisplayIllegalArgument;

  // Keep the ramp this CRTC had before we first touched it, on disk before the change.
  const auto key = std::make_pair(record->screen, record->crtc);
  const bool firstTouch = !impl_->originals.count(key);
  if (firstTouch) {
    auto original = impl_->readRamp(record->crtc);
    // The original must have the CRTC's current gamma size, or restoring it later would fail in
    // setRamp.
    if (!original || original->red.size() != static_cast<std::size_t>(size)) {
      reportDiagnostic(DiagnosticLevel::Error,
                       fmt::format("cannot read the gamma ramp of output {}", record->name));
      return kDisplayFailure;
    }
    impl_->originals[key] = SavedRamp{record->screen, record->crtc, record->name, *original};
  }
  // The file is also rewritten after restoreAllDisplays removed it, since the originals stay in
  // memory; the next change is then backed by a file again.
  if (firstTouch || !impl_->stateFileWritten) {
    if (!impl_->writeStateFile()) {
      // Without the saved original a crash would leave the ramp changed for good.
      if (firstTouch) impl_->originals.erase(key);
      reportDiagnostic(DiagnosticLevel::Error,
                       fmt::format("the gamma ramp of output {} is left alone: its original "
                                   "cannot be saved in {}",
                                   record->name, impl_->stateFile.string()));
      return kDisplayFailure;
    }
  }

  Ramp ramp;
  const auto entries = static_cast<std::uint32_t>(size);
  // gammaRampValue fills exactly `size` entries from the caller's tableSize floats, so the table
  // size and the CRTC size need not match.
  for (std::uint32_t i = 0; i < entries; ++i) {
    ramp.red.push_back(gammaRampValue(red, tableSize, i, entries));
    ramp.green.push_back(gammaRampValue(green, tableSize, i, entries));
    ramp.blue.push_back(gammaRampValue(blue, tableSize, i, entries));
  }
  return impl_->setRamp(record->crtc, ramp) ? kDisplaySuccess : kDisplayFailure;
}

// The originals stay in memory after restoring, so a later load does not read an already changed
// ramp as the original. Failures are only reported, and the file is removed regardless.
void RandrDisplayServices::restoreAllDisplays() {
  std::lock_guard lock(impl_->mutex);
  for (const auto& [key, saved] : impl_->originals) {
    if (!impl_->crtcExists(saved.screen, saved.crtc) || !impl_->setRamp(saved.crtc, saved.ramp)) {
      reportDiagnostic(DiagnosticLevel::Warning,
                       fmt::format("could not restore the gamma ramp of output {} (CRTC {})",
                                   saved.output, saved.crtc));
    }
  }
  // Every ramp of ours is gone: nothing is left for a later run to repair.
  if (impl_->stateFileWritten) impl_->removeStateFile();
}

// X has no counterpart of a layer that keeps extended-dynamic-range headroom open: an X server
// drives its outputs with SDR signals, and the boost lives in the gamma ramps alone. The panel
// is recorded, and nothing is shown.
void RandrDisplayServices::orderFrontKeeperPanel(const KeeperPanel& panel) {
  // Taken under the same mutex as the other state, because the panel list lives in Impl with it.
  std::lock_guard lock(impl_->mutex);
  impl_->panels.push_back(panel);
}

}  // namespace platform
