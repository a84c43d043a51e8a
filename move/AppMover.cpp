#include "move/AppMover.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "move/Mounts.h"
#include "move/Processes.h"
#include "move/Trash.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Paths.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;

void logLine(const MoveLog& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::cerr << line << std::endl;
  }
}

bool folderIsWritable(const MoveSystemOptions& system, const fs::path& path) {
  if (system.isWritable) return system.isWritable(path);
  return ::access(path.c_str(), W_OK) == 0;
}

// The folder with its symbolic links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

std::string trimmedWhiteSpace(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/Downloads" or an absolute path, in double quotes.
std::optional<fs::path> xdgDownloadDir(const fs::path& home) {
  const auto text = platform::readFile(platform::xdgConfigHome() / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = trimmedWhiteSpace(text->substr(at, end - at));
    at = end + 1;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (value.starts_with("/")) return fs::path(value);
  }
  return std::nullopt;
}

std::string localized(const platform::Bundle& bundle, std::string_view english) {
  return bundle.localizedString(english, "", kMoveStringsTable);
}

// The failure alert; the application then goes on from where it is.
MoveOutcome showFailure(const MoveServices& services, const platform::Bundle& strings) {
  platform::Alert alert;
  alert.messageText = localized(strings, "Could not move to Applications folder");
  services.alerts->runModal(alert);
  return MoveOutcome::Failed;
}

}  // namespace

MoveFolders MoveFolders::standard() {
  MoveFolders folders;
  const fs::path home = platform::homeDirectory();
  folders.userApplications = home / "Applications";
  folders.localApplications = "/opt";
  if (auto xdg = xdgDownloadDir(home)) folders.downloads.push_back(*xdg);
  folders.downloads.push_back(home / "Downloads");
  return folders;
}

std::shared_ptr<platform::Bundle> AppMover::bundle() {
  return platform::Bundle::main();
}

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

bool isNestedInBundle(const fs::path& bundlePath) {
  for (const auto& component : bundlePath.lexically_normal().parent_path()) {
    if (component.extension() == kBundleExtension) return true;
  }
  return false;
}

bool liesInApplicationsFolder(const fs::path& bundlePath, const MoveFolders& folders) {
  for (const auto& folder : {folders.userApplications, folders.localApplications}) {
    if (folder.empty()) continue;
    if (pathIsWithin(bundlePath, folder) || pathIsWithin(bundlePath, resolved(folder))) {
      return true;
    }
  }
  for (const auto& component : bundlePath) {
    if (component == "Applications") return true;
  }
  return false;
}

std::optional<std::string> diskImageDeviceOf(const fs::path& bundlePath,
                                             const MoveSystemOptions& system) {
  std::error_code ec;
  const fs::path folder = fs::canonical(bundlePath.parent_path(), ec);
  if (ec) return std::nullopt;
  const auto mount = mountContaining(readMountInfo(system.procRoot), folder);
  if (!mount || mount->mountPoint == "/") return std::nullopt;
  if (!loopDeviceOf(mount->source, system.sysRoot)) return std::nullopt;
  return mount->source;
}

InstallFolder chooseInstallFolder(const MoveFolders& folders) {
  std::error_code ec;
  if (fs::is_directory(folders.userApplications, ec)) {
    for (fs::directory_iterator it(folders.userApplications, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == kBundleExtension) {
        return {resolved(folders.userApplications), true};
      }
    }
  }
  return {resolved(folders.localApplications), false};
}

bool isRunningAtPath(const fs::path& bundlePath, const platform::ProcessInfo& info) {
  const fs::path bundle = resolved(bundlePath);
  const int self = info.processIdentifier();
  for (const auto& process : info.runningProcesses()) {
    if (process.pid == self || process.executablePath.empty()) continue;
    if (pathIsWithin(process.executablePath, bundle)) return true;
  }
  return false;
}

bool moveToTrash(const fs::path& path, const MoveLog& log) {
  std::string error;
  if (trashItem(path, &error)) return true;
  // The desktop's own trash tool may know a trash this process does not.
  if (!findProgram("gio").empty()) {
    const auto exit = runAndWait({"gio", "trash", "--", path.string()});
    if (exit && exit->exitedNormally && exit->status == 0) return true;
    error += "; gio trash failed too";
  }
  logLine(log, fmt::format("Trash AppleScript error: {}", error));
  logLine(log, fmt::format("ERROR -- Could not trash '{}'", path.string()));
  return false;
}

bool removeOrTrash(const fs::path& path, const MoveLog& log) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return true;
  if (path.string().find("/AppTranslocation/") == std::string::npos) {
    logLine(log, fmt::format("WARNING -- Could not delete '{}': {}", path.string(), ec.message()));
  }
  return moveToTrash(path, log);
}

PrivilegedCopyResult privilegedCopy(const fs::path& source, const fs::path& destination) {
  PrivilegedCopyResult result;
  if (destination.extension() != kBundleExtension || trimmedWhiteSpace(source.string()).empty() ||
      trimmedWhiteSpace(destination.string()).empty()) {
    return result;
  }
  // pkexec answers 126 when the user dismissed the authentication dialog.
  constexpr int kAuthenticationDismissed = 126;
  const auto removed = runAndWait({"pkexec", "/bin/rm", "-rf", destination.string()});
  if (!removed || !removed->exitedNormally) return result;
  if (removed->status == kAuthenticationDismissed) {
    result.cancelled = true;
    return result;
  }
  const auto copied =
      runAndWait({"pkexec", "/bin/cp", "-pR", source.string(), destination.string()});
  if (!copied || !copied->exitedNormally) return result;
  if (copied->status == kAuthenticationDismissed) {
    result.cancelled = true;
    return result;
  }
  result.success = copied->status == 0;
  return result;
}

bool plainCopy(const fs::path& source, const fs::path& destination, const MoveLog& log) {
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
  }
  if (!ec) return true;
  logLine(log, fmt::format("ERROR -- Could not copy '{}' to '{}' ({})", source.string(),
                           destination.string(), ec.message()));
  return false;
}

std::string relaunchScript(int pid, const fs::path& executable) {
  return fmt::format(
      "(while kill -0 {} >/dev/null 2>&1; do /bin/sleep 0.1; done; {}) >/dev/null 2>&1 &", pid,
      shellQuote(executable.string()));
}

void relaunchFromDestination(const fs::path& destination) {
  const fs::path executable = platform::Bundle::atPath(destination)->executablePath();
  startProgram({"/bin/sh", "-c", relaunchScript(::getpid(), executable)});
}

std::string detachScript(const std::string& device, const std::string& loopDevice, int delaySeconds,
                         bool useUdisksctl) {
  const std::string detach =
      useUdisksctl
          ? fmt::format(
                "udisksctl unmount --no-user-interaction -b {} && udisksctl "
                "loop-delete --no-user-interaction -b {}",
                shellQuote(device), shellQuote(loopDevice))
          : fmt::format("umount {} && losetup -d {}", shellQuote(device), shellQuote(loopDevice));
  return fmt::format("(/bin/sleep {} && {}) >/dev/null 2>&1 &", delaySeconds, detach);
}

MoveOutcome runMoveOffer(const MoveServices& services) {
  if (!platform::RunLoop::main().isMainThread()) {
    platform::DispatchQueue::main()->async([services] { offerMoveToApplications(services); });
    return MoveOutcome::Deferred;
  }
  if (services.defaults->boolForKey(kMoveAlertSuppressKey)) return MoveOutcome::NotAsked;
  if (!services.alerts) return MoveOutcome::NotAsked;

  const fs::path bundlePath = services.mainBundle->bundlePath();
  const bool nested = isNestedInBundle(bundlePath);
  if (liesInApplicationsFolder(bundlePath, services.folders) && !nested) {
    return MoveOutcome::NotAsked;
  }

  const auto diskImageDevice = diskImageDeviceOf(bundlePath, services.system);
  const InstallFolder install = chooseInstallFolder(services.folders);
  const fs::path destination = install.folder / bundlePath.filename();
  std::error_code ec;
  const bool destinationExists =
      fs::symlink_status(destination, ec).type() != fs::file_type::not_found;
  const bool needAuthorization =
      !folderIsWritable(services.system, install.folder) ||
      (destinationExists && !folderIsWritable(services.system, destination));

  const auto strings = services.stringsBundle ? services.stringsBundle : AppMover::bundle();
  platform::Alert alert;
  alert.messageText =
      localized(*strings, install.isUserFolder ? "Move to Applications folder in your Home folder?"
                                               : "Move to Applications folder?");
  std::string informative =
      localized(*strings,
                "Please move this app to the Applications folder to make it work "
                "properly.");
  if (needAuthorization) {
    informative += " " + localized(*strings,
                                   "Note that this will require an administrator "
                                   "password.");
  } else {
    for (const auto& downloads : services.folders.downloads) {
      if (pathIsWithin(bundlePath, downloads) || pathIsWithin(bundlePath, resolved(downloads))) {
        informative += " " + localized(*strings,
                                       "This will keep your Downloads folder "
                                       "uncluttered.");
        break;
      }
    }
  }
  alert.informativeText = informative;
  alert.addButtonWithTitle(localized(*strings, "Move to Applications Folder"));
  const auto doNotMove = alert.addButtonWithTitle(localized(*strings, "Do Not Move"));
  alert.buttons()[doNotMove].keyEquivalent = platform::kEscapeKeyEquivalent;
  alert.showsSuppressionButton = true;
  alert.suppressionButton.controlSize = platform::kControlSizeSmall;
  alert.suppressionButton.fontSize = platform::kSmallSystemFontSize;

  if (auto application = services.application.lock(); application && !application->isActive()) {
    services.workspace->activateIgnoringOtherApps(true);
  }
  const platform::ModalResponse response = services.alerts->runModal(alert);

  if (response != platform::kAlertFirstButtonReturn) {
    if (alert.suppressionButton.state == platform::kControlStateOn) {
      services.defaults->setObject(platform::plist::Value(true), kMoveAlertSuppressKey);
    }
    return MoveOutcome::Declined;
  }

  const MoveLog& log = services.log;
  logLine(log, "INFO -- Moving myself to the Applications folder");
  if (needAuthorization) {
    const auto copy = privilegedCopy(bundlePath, destination);
    if (copy.cancelled) {
      logLine(log, "INFO -- Not moving because user canceled authorization");
      return MoveOutcome::Cancelled;
    }
    if (!copy.success) {
      logLine(log, "ERROR -- Could not copy myself to /Applications with authorization");
      return showFailure(services, *strings);
    }
  } else {
    if (destinationExists) {
      if (isRunningAtPath(destination, *services.processInfo)) {
        logLine(log, "INFO -- Switching to an already running version");
        startProgram({platform::Bundle::atPath(destination)->executablePath().string()});
        return MoveOutcome::HandedOver;
      }
      if (!moveToTrash(destination, log)) return showFailure(services, *strings);
    }
    if (!plainCopy(bundlePath, destination, log)) {
      logLine(log, fmt::format("ERROR -- Could not copy myself to {}", destination.string()));
      return showFailure(services, *strings);
    }
  }

  if (!diskImageDevice && !nested && !removeOrTrash(bundlePath, log)) {
    logLine(log, "WARNING -- Could not delete application after moving it to Applications folder");
  }
  if (services.system.relaunch) {
    services.system.relaunch(destination);
  } else {
    relaunchFromDestination(destination);
  }
  if (diskImageDevice && !nested) {
    const auto loop = loopDeviceOf(*diskImageDevice, services.system.sysRoot);
    startProgram(
        {"/bin/sh", "-c",
         detachScript(*diskImageDevice, loop.value_or(*diskImageDevice),
                      services.system.detachDelaySeconds, !findProgram("udisksctl").empty())});
  }
  return MoveOutcome::Relaunching;
}

void offerMoveToApplications(const MoveServices& services) {
  const MoveOutcome outcome = runMoveOffer(services);
  if (outcome == MoveOutcome::Relaunching || outcome == MoveOutcome::HandedOver) {
    // Nothing of the application has started yet, and settings are written as they change: there
    // is nothing to wind down, and the background threads are simply left behind.
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

}  // namespace glowmark
