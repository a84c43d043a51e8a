// A headless X server for display tests, and a connection of the test's own to look at and change
// its outputs. Xorg with the dummy video driver is preferred (sixteen outputs with real gamma
// ramps; the second output is switched on here); Xvfb with two X screens, one output each, is
// the fallback (GLOWMARK_TEST_X_SERVER=xvfb chooses it, to check that the tests hold on both).
// The server picks a free display number itself (-displayfd), so runs in parallel
// never collide.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/TempHome.h"

// Xlib's macros (None, Bool, Status...) are kept to this header's users, which include it last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

// The spawned server gets this process's environment unchanged, so it sees the same HOME and XDG
// folders as the tests.
extern char** environ;

namespace testsupport {

// One output that drives a CRTC.
struct XOutput {
  // Index of the X screen whose root window the output was found under: always 0 on Xorg here, 0
  // or 1 on Xvfb.
  int screen = 0;
  RROutput output = 0;
  RRCrtc crtc = 0;
  // Built from nameLen, the length the RandR reply gives.
  std::string name;
};

// Owns one server process, the private folder with its config and logs, and the test's connection
// to it; a failed launch stops whatever it began, so the same object can try the other server.
class XServer {
 public:
  // A running server, or null with the reason in `why`.
  static std::unique_ptr<XServer> start(std::string* why) {
    // The constructor is private, so start is the only way in; the TempDir member makes the folder
    // here.
    auto server = std::unique_ptr<XServer>(new XServer);
    // "not chosen" is reported when GLOWMARK_TEST_X_SERVER=xvfb skips Xorg.
    std::string xorgWhy = "not chosen", xvfbWhy;
    const char* choice = std::getenv("GLOWMARK_TEST_X_SERVER");
    // Any value other than exactly "xvfb" still lets Xorg be tried first.
    const bool xorgAllowed = !choice || std::string_view(choice) != "xvfb";
    // Xvfb is tried only when Xorg was skipped or failed, and Xorg's failures have already stopped
    // anything they started.
    if ((xorgAllowed && server->launchXorg(&xorgWhy)) || server->launchXvfb(&xvfbWhy)) {
      return server;
    }
    *why = "no X server could be started (Xorg: " + xorgWhy + "; Xvfb: " + xvfbWhy + ")";
    return nullptr;
  }

  ~XServer() { stop(); }

  const std::string& name() const { return name_; }
  const char* kind() const { return kind_; }
  Display* connection() const { return connection_; }

  // The outputs that drive a CRTC, X screen by X screen.
  std::vector<XOutput> activeOutputs() const {
    std::vector<XOutput> outputs;
    // The dummy Xorg has one X screen with many outputs; Xvfb has two screens.
    for (int s = 0; s < ScreenCount(connection_); ++s) {
      XRRScreenResources* res =
          XRRGetScreenResourcesCurrent(connection_, RootWindow(connection_, s));
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(connection_, res, res->outputs[i]);
        // A zero CRTC means the output is switched off, so most of the dummy driver's outputs are
        // left out.
        if (info->crtc) {
          outputs.push_back(
              {s, res->outputs[i], info->crtc, std::string(info->name, info->nameLen)});
        }
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(res);
    }
    return outputs;
  }

  void setEdid(const XOutput& output, const std::vector<std::uint8_t>& edid) const {
    const Atom atom = XInternAtom(connection_, RR_PROPERTY_RANDR_EDID, False);
    // An empty EDID removes the property, leaving the output without one.
    if (edid.empty()) {
      XRRDeleteOutputProperty(connection_, output.output, atom);
    } else {
      XRRChangeOutputProperty(connection_, output.output, atom, XA_INTEGER, 8, PropModeReplace,
                              edid.data(), static_cast<int>(edid.size()));
    }
    // XSync makes the server apply the change before the test goes on to observe it.
    XSync(connection_, False);
  }

  // Only red is read back; setRamp writes the same values to all three channels.
  std::vector<unsigned short> redRamp(const XOutput& output) const {
    XRRCrtcGamma* gamma = XRRGetCrtcGamma(connection_, output.crtc);
    std::vector<unsigned short> red(gamma->red, gamma->red + gamma->size);
    XRRFreeGamma(gamma);
    return red;
  }

  void setRamp(const XOutput& output, const std::vector<unsigned short>& ramp) const {
    // The ramp's length should be the CRTC's rampSize.
    XRRCrtcGamma* gamma = XRRAllocGamma(static_cast<int>(ramp.size()));
    for (std::size_t i = 0; i < ramp.size(); ++i)
      gamma->red[i] = gamma->green[i] = gamma->blue[i] = ramp[i];
    XRRSetCrtcGamma(connection_, output.crtc, gamma);
    XRRFreeGamma(gamma);
    XSync(connection_, False);
  }

  // The CRTC's geometry: x, y, width, height.
  std::vector<double> frame(const XOutput& output) const {
    XRRScreenResources* res =
        XRRGetScreenResourcesCurrent(connection_, RootWindow(connection_, output.screen));
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(connection_, res, output.crtc);
    std::vector<double> frame = {static_cast<double>(crtc->x), static_cast<double>(crtc->y),
                                 static_cast<double>(crtc->width),
                                 static_cast<double>(crtc->height)};
    XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(res);
    return frame;
  }

  int rampSize(const XOutput& output) const {
    return XRRGetCrtcGammaSize(connection_, output.crtc);
  }

 private:
  XServer() = default;

  // Fails with a reason when the binary is missing, the server does not come up, or it has fewer
  // than two outputs or CRTCs.
  bool launchXorg(std::string* why) {
    const std::filesystem::path binary = "/usr/lib/xorg/Xorg";
    if (!std::filesystem::exists(binary)) return fail(why, "not installed");
    // Input devices are kept off, and the 3840x1080 virtual size leaves room for two outputs side
    // by side.
    const auto config = folder_.path() / "xorg.conf";
    std::ofstream(config) << "Section \"ServerFlags\"\n"
                             "  Option \"AutoAddDevices\" \"false\"\n"
                             "  Option \"AutoEnableDevices\" \"false\"\n"
                             "EndSection\n"
                             "Section \"Device\"\n"
                             "  Identifier \"dummy\"\n"
                             "  Driver \"dummy\"\n"
                             "  VideoRam 256000\n"
                             "EndSection\n"
                             "Section \"Screen\"\n"
                             "  Identifier \"screen\"\n"
                             "  Device \"dummy\"\n"
                             "  DefaultDepth 24\n"
                             "  SubSection \"Display\"\n"
                             "    Depth 24\n"
                             "    Virtual 3840 1080\n"
                             "  EndSubSection\n"
                             "EndSection\n";
    // -noreset keeps the server as it is when its last client disconnects.
    if (!launch(binary,
                {"-config", config.string(), "-logfile", (folder_.path() / "x.log").string(),
                 "-nolisten", "tcp", "-noreset"},
                why)) {
      return false;
    }
    kind_ = "Xorg";
    // A second monitor right of the first, in the first mode the server has.
    auto outputs = allOutputs();
    XRRScreenResources* res =
        XRRGetScreenResourcesCurrent(connection_, DefaultRootWindow(connection_));
    // Stopping before failing kills this Xorg, so the Xvfb fallback starts with nothing running.
    if (outputs.size() < 2 || res->nmode == 0 || res->ncrtc < 2) {
      XRRFreeScreenResources(res);
      stop();
      return fail(why, "fewer than two outputs");
    }
    const XRRModeInfo& mode = res->modes[0];
    XRRAddOutputMode(connection_, outputs[1], mode.id);
    // The physical size is pixels over four: a 1024x768 mode gives a 2048x768 screen of 512x192
    // millimetres.
    XRRSetScreenSize(connection_, DefaultRootWindow(connection_), 2 * mode.width, mode.height,
                     2 * mode.width / 4, mode.height / 4);
    RROutput second = outputs[1];
    // The second CRTC starts at x = mode width, y = 0, and drives the second output alone.
    XRRSetCrtcConfig(connection_, res, res->crtcs[1], CurrentTime, static_cast<int>(mode.width), 0,
                     mode.id, RR_Rotate_0, &second, 1);
    XRRFreeScreenResources(res);
    XSync(connection_, False);
    // Settling also checks that both outputs really came up active.
    return settle(why);
  }

  bool launchXvfb(std::string* why) {
    const std::filesystem::path binary = "/usr/bin/Xvfb";
    if (!std::filesystem::exists(binary)) return fail(why, "not installed");
    // Two X screens of different sizes, each with one active output.
    if (!launch(binary,
                {"-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24", "-screen", "1",
                 "800x600x24"},
                why)) {
      return false;
    }
    kind_ = "Xvfb";
    return settle(why);
  }

  // Every test starts from a known, non-linear "calibration" ramp on each active CRTC (Xvfb
  // leaves its ramps uninitialised), so that restoring is told apart from an identity table.
  bool settle(std::string* why) {
    const auto outputs = activeOutputs();
    if (outputs.size() < 2) {
      stop();
      return fail(why, "fewer than two active outputs");
    }
    // Each CRTC gets a ramp of its own gamma size.
    for (const auto& output : outputs)
      setRamp(output, calibrationRamp(rampSize(output)));
    return true;
  }

 public:
  // A straight line from 0 to 60000 rather than 65535, by integer division: with 256 entries,
  // entry 128 is 128*60000/255 = 30117 and entry 255 is 60000.
  static std::vector<unsigned short> calibrationRamp(int size) {
    std::vector<unsigned short> ramp(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
      ramp[static_cast<std::size_t>(i)] = static_cast<unsigned short>(i * 60000 / (size - 1));
    return ramp;
  }

 private:
  // Every output of the default screen, whether on or off, unlike activeOutputs.
  std::vector<RROutput> allOutputs() const {
    XRRScreenResources* res =
        XRRGetScreenResourcesCurrent(connection_, DefaultRootWindow(connection_));
    std::vector<RROutput> outputs(res->outputs, res->outputs + res->noutput);
    XRRFreeScreenResources(res);
    return outputs;
  }

  // Sets the reason and returns false, so callers can write return fail(...).
  static bool fail(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
  }

  // Starts the server, reads the display number it chose and connects.
  bool launch(const std::filesystem::path& binary, std::vector<std::string> args,
              std::string* why) {
    // With -displayfd the server writes its display number and a newline to the write end.
    int fds[2];
    if (::pipe(fds) != 0) return fail(why, "no pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    std::string path = binary.string();
    std::string displayFd = std::to_string(fds[1]);
    // The argv pointers point into path, option, displayFd and args, which live until posix_spawn
    // returns.
    std::vector<char*> argv = {path.data()};
    std::string option = "-displayfd";
    argv.push_back(option.data());
    argv.push_back(displayFd.data());
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto log = (folder_.path() / "server-output.txt").string();
    // The server's stdout and stderr go to server-output.txt in the private folder; stdin is
    // /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      pid_ = -1;
      return fail(why, "cannot be started");
    }
    std::string number;
    // Polls in 200 ms steps so the 30-second deadline is checked even while nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      // End of file or a read error ends the wait: the server has gone.
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // No full line means a timeout or an exit; stop kills and reaps whatever is left.
    if (number.find('\n') == std::string::npos) {
      stop();
      return fail(why, "it did not come up (see its log)");
    }
    // "7\n" from the server gives the name ":7".
    name_ = ":" + number.substr(0, number.find('\n'));
    connection_ = XOpenDisplay(name_.c_str());
    if (!connection_) {
      stop();
      return fail(why, "cannot connect to " + name_);
    }
    return true;
  }

  // Resetting each member makes stop harmless to repeat, as the destructor does after a failed
  // launch.
  void stop() {
    if (connection_) {
      XCloseDisplay(connection_);
      connection_ = nullptr;
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // The folder is removed with everything in it only when the object is destroyed, after the
  // destructor's stop.
  TempDir folder_;
  pid_t pid_ = -1;
  std::string name_;
  // Points at a string literal: "Xorg", "Xvfb", or empty before a launch succeeds.
  const char* kind_ = "";
  Display* connection_ = nullptr;
};

}  // namespace testsupport
