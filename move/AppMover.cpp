/*
 * Offers to move the running application bundle into the user's Applications folder and, once the
 * user agrees, copies it there and starts the copy. runMoveOffer runs its checks in order: main
 * thread, the suppression default, an alert service, a movable bundle, not package-managed, and
 * not already in an Applications folder unless nested. It then builds an alert whose note depends
 * on whether a password is needed or whether the bundle sits in a Downloads folder. Once accepted,
 * the copy goes through pkexec running privilegedCopyScript, or through plainCopy under a hidden
 * name that is renamed over the destination. The source is then deleted or trashed, or a delayed
 * detach is started when it sits on a loop-mounted image. The copy is then relaunched, and
 * offerMoveToApplications ends this process for Relaunching and HandedOver.
 */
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

// Lines go to the caller's log when one is set, and otherwise to standard error, flushed line by
// line.
void logLine(const MoveLog& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    std::cerr << line << std::endl;
  }
}

// When the system options carry a writability hook, its answer replaces the access(W_OK) check.
bool folderIsWritable(const MoveSystemOptions& system, const fs::path& path) {
  if (system.isWritable) return system.isWritable(path);
  return ::access(path.c_str(), W_OK) == 0;
}

// The folder with its symbolic links resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // On any error, such as an unreadable parent, the path comes back unchanged so callers still
  // have something to compare.
  return ec ? path : out;
}

std::string trimmedWhiteSpace(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  // "  ab \n" gives first = 2 and last = 3, so substr(2, 2) is "ab".
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

// XDG_DOWNLOAD_DIR from user-dirs.dirs: "$HOME/Downloads" or an absolute path, in double quotes.
std::optional<fs::path> xdgDownloadDir(const fs::path& home) {
  // A missing or unreadable file gives nullopt, and MoveFolders::standard then lists only the home
  // Downloads folder.
  const auto text = platform::readFile(platform::xdgConfigHome() / "user-dirs.dirs");
  if (!text) return std::nullopt;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string line = trimmedWhiteSpace(text->substr(at, end - at));
    // On a last line without a newline, end is size, so at becomes size + 1 and the loop stops.
    at = end + 1;
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    // The key prefix and closing quote are cut off: XDG_DOWNLOAD_DIR="$HOME/Downloads" leaves
    // $HOME/Downloads.
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // "$HOME/Downloads" leaves "/Downloads", whose relative_path "Downloads" is joined to home;
    // values of any other form are skipped and the scan goes on, so the first usable line wins.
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

// The script that waits for process `pid` to end and then runs `command` (already quoted), in the
// background.
std::string waitThenRun(int pid, const std::string& command) {
  // kill -0 only tests that the process still exists, polling every 0.1 s; the trailing & runs the
  // whole group in the background with its output discarded.
  return fmt::format(
      "(while kill -0 {} >/dev/null 2>&1; do /bin/sleep 0.1; done; {}) >/dev/null 2>&1 &", pid,
      command);
}

}  // namespace

MoveFolders MoveFolders::standard() {
  MoveFolders folders;
  const fs::path home = platform::homeDirectory();
  folders.userApplications = home / "Applications";
  // Bundles under these prefixes count as package-managed and are not offered a move.
  folders.packageFolders = {"/usr", "/usr/local", "/opt"};
  // The XDG download folder, when found, is listed ahead of the home Downloads folder; both only
  // decide the "uncluttered" note.
  if (auto xdg = xdgDownloadDir(home)) folders.downloads.push_back(*xdg);
  folders.downloads.push_back(home / "Downloads");
  return folders;
}

std::shared_ptr<platform::Bundle> AppMover::bundle() {
  return platform::Bundle::main();
}

// Single-quote wrapping, where each ' becomes '\'' (close, escaped quote, reopen): it's turns into
// 'it'\''s'.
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
  // Only the parent components are tested, so the bundle's own extension does not count; any
  // enclosing folder with kBundleExtension makes it nested.
  for (const auto& component : bundlePath.lexically_normal().parent_path()) {
    if (component.extension() == kBundleExtension) return true;
  }
  return false;
}

bool isMovableBundle(const platform::Bundle& bundle) {
  const fs::path& path = bundle.bundlePath();
  if (path.empty() || path.extension() != kBundleExtension) return false;
  const auto name = bundle.objectForInfoDictionaryKey("CFBundleExecutable");
  const std::string* executableName = name ? name->asString() : nullptr;
  // The executable name must be one plain path component, so the joined path stays inside
  // Contents/MacOS.
  if (!executableName || executableName->empty() ||
      executableName->find('/') != std::string::npos || *executableName == "." ||
      *executableName == "..") {
    return false;
  }
  const fs::path named = path / "Contents" / "MacOS" / *executableName;
  const fs::path running = bundle.executablePath();
  std::error_code ec;
  if (!fs::is_regular_file(named, ec) || running.empty()) return false;
  // equivalent compares the files themselves, so a link or another spelling of the running path
  // still matches; any error gives false.
  return fs::equivalent(named, running, ec) && !ec;
}

bool liesInPackageFolder(const fs::path& path, const MoveFolders& folders) {
  // The raw path, the resolved path and the resolved folder are all compared, so a symbolic link
  // on either side still matches.
  const fs::path real = resolved(path);
  for (const auto& folder : folders.packageFolders) {
    if (folder.empty()) continue;
    if (pathIsWithin(path, folder) || pathIsWithin(real, folder) ||
        pathIsWithin(real, resolved(folder))) {
      return true;
    }
  }
  return false;
}

bool liesInApplicationsFolder(const fs::path& bundlePath, const MoveFolders& folders) {
  const fs::path& folder = folders.userApplications;
  if (!folder.empty() &&
      (pathIsWithin(bundlePath, folder) || pathIsWithin(bundlePath, resolved(folder)))) {
    return true;
  }
  // Any component named exactly "Applications" counts too, such as a folder of that name on a
  // mounted volume.
  for (const auto& component : bundlePath) {
    if (component == "Applications") return true;
  }
  return false;
}

std::optional<std::string> diskImageDeviceOf(const fs::path& bundlePath,
                                             const MoveSystemOptions& system) {
  std::error_code ec;
  // canonical needs the folder to exist; failing means the bundle is not treated as being on an
  // image.
  const fs::path folder = fs::canonical(bundlePath.parent_path(), ec);
  if (ec) return std::nullopt;
  const auto mount = mountContaining(readMountInfo(system.procRoot), folder);
  // A bundle on the root mount is never treated as a disk image, and the mount's source must also
  // map to a loop device under sysRoot.
  if (!mount || mount->mountPoint == "/") return std::nullopt;
  if (!loopDeviceOf(mount->source, system.sysRoot)) return std::nullopt;
  return mount->source;
}

bool isRunningAtPath(const fs::path& bundlePath, const platform::ProcessInfo& info) {
  const fs::path bundle = resolved(bundlePath);
  const int self = info.processIdentifier();
  for (const auto& process : info.runningProcesses()) {
    // This process and entries with no known executable are skipped.
    if (process.pid == self || process.executablePath.empty()) continue;
    if (pathIsWithin(process.executablePath, bundle)) return true;
  }
  return false;
}

bool moveToTrash(const fs::path& path, const MoveLog& log) {
  std::string error;
  // The process's own trash is tried first, then gio when installed; both failures are joined into
  // one logged error.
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
  // The warning is left out for paths under an AppTranslocation folder, but trashing is still
  // attempted.
  if (path.string().find("/AppTranslocation/") == std::string::npos) {
    logLine(log, fmt::format("WARNING -- Could not delete '{}': {}", path.string(), ec.message()));
  }
  return moveToTrash(path, log);
}

std::string privilegedCopyScript() {
  // Exit 3 on any failure: never 126 or 127, which pkexec itself answers for a dismissed or
  // refused authentication.
  return R"(src=$1; dest=$2
dir=$(dirname -- "$dest") && base=$(basename -- "$dest") || exit 3
new="$dir/.$base.new-$$"; old="$dir/.$base.old-$$"
fail() { rm -rf -- "$new"; exit 3; }
mkdir -p -- "$dir" || exit 3
cp -pR -- "$src" "$new" || fail
diff -r --no-dereference -- "$src" "$new" >/dev/null 2>&1 || fail
if [ -e "$dest" ] || [ -L "$dest" ]; then
  mv -T -- "$dest" "$old" || fail
  if ! mv -T -- "$new" "$dest"; then mv -T -- "$old" "$dest"; fail; fi
  rm -rf -- "$old" || true
else
  mv -T -- "$new" "$dest" || fail
fi
exit 0
)";
}

PrivilegedCopyResult privilegedCopy(const fs::path& source, const fs::path& destination) {
  PrivilegedCopyResult result;
  // The copy is refused unless the destination has the bundle extension and both paths are
  // non-blank; the result then stays default-constructed.
  if (destination.extension() != kBundleExtension || trimmedWhiteSpace(source.string()).empty() ||
      trimmedWhiteSpace(destination.string()).empty()) {
    return result;
  }
  // pkexec answers 126 when the user dismissed the authentication dialog; the script never does.
  constexpr int kAuthenticationDismissed = 126;
  // The script is the -c text, so "glowmark-move" becomes $0, the source $1 and the destination
  // $2.
  const auto copied = runAndWait({"pkexec", "/bin/sh", "-c", privilegedCopyScript(),
                                  "glowmark-move", source.string(), destination.string()});
  // A launch failure or death by signal leaves the default result; status 3 sets neither flag.
  if (!copied || !copied->exitedNormally) return result;
  result.cancelled = copied->status == kAuthenticationDismissed;
  result.success = copied->status == 0;
  return result;
}

bool plainCopy(const fs::path& source, const fs::path& destination, const MoveLog& log) {
  std::error_code ec;
  // Anything already at the destination, including a dangling link, fails as file_exists instead
  // of being merged into by fs::copy.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    // copy_symlinks keeps links as links instead of copying their targets.
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
  }
  if (!ec) return true;
  logLine(log, fmt::format("ERROR -- Could not copy '{}' to '{}' ({})", source.string(),
                           destination.string(), ec.message()));
  return false;
}

std::string relaunchScript(int pid, const fs::path& executable) {
  return waitThenRun(pid, shellQuote(executable.string()));
}

void relaunchFromDestination(const fs::path& destination) {
  const fs::path executable = platform::Bundle::atPath(destination)->executablePath();
  // The arguments this process was started with, for the moved copy.
  std::vector<std::string> arguments;
  if (const auto cmdline = platform::readFile("/proc/self/cmdline")) {
    std::size_t at = 0;
    while (at < cmdline->size()) {
      // /proc/self/cmdline is NUL-separated with a trailing NUL: "a\0b\0" gives "a" and "b", then
      // at reaches size and the loop stops.
      const auto end = cmdline->find('\0', at);
      arguments.push_back(cmdline->substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  if (arguments.empty()) arguments.push_back(executable.string());
  // The first argument is replaced so the copy sees its own new path.
  arguments[0] = executable.string();

  // Replacing this process is only tried when standard input is a terminal whose foreground group
  // is this one, so the shell keeps waiting on the same process.
  if (::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
    // The terminal stays with this process: the moved copy takes its place.
    std::vector<char*> argv;
    for (auto& argument : arguments)
      argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Buffered output is flushed because execv drops it; execv returns only when it fails.
    std::fflush(nullptr);
    ::execv(executable.c_str(), argv.data());
    std::cerr << "WARNING -- Could not start " << executable.string() << " in place; starting it "
              << "once this process has ended" << std::endl;
  }
  std::string command = shellQuote(executable.string());
  for (std::size_t i = 1; i < arguments.size(); ++i)
    command += " " + shellQuote(arguments[i]);
  // The fallback is a detached shell that waits for this pid to end, then starts the copy with the
  // same quoted arguments.
  startDetached({"/bin/sh", "-c", waitThenRun(::getpid(), command)});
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
  // With a delay of 5 and no udisksctl, this gives "(/bin/sleep 5 && umount 'DEV' && losetup -d
  // 'LOOP') >/dev/null 2>&1 &"; the delay lets this process end before the image goes.
  return fmt::format("(/bin/sleep {} && {}) >/dev/null 2>&1 &", delaySeconds, detach);
}

MoveOutcome runMoveOffer(const MoveServices& services) {
  if (!platform::RunLoop::main().isMainThread()) {
    // A copy of services is posted to the main queue, and the caller gets Deferred.
    platform::DispatchQueue::main()->async([services] { offerMoveToApplications(services); });
    return MoveOutcome::Deferred;
  }
  if (services.defaults->boolForKey(kMoveAlertSuppressKey)) return MoveOutcome::NotAsked;
  if (!services.alerts) return MoveOutcome::NotAsked;

  // Only a real bundle moves; a program run from some other folder (a build tree, a bin folder
  // among other files) is left as it is, and so is everything a package manager installed.
  if (!isMovableBundle(*services.mainBundle)) return MoveOutcome::NotAsked;
  const fs::path bundlePath = services.mainBundle->bundlePath();
  if (liesInPackageFolder(bundlePath, services.folders)) return MoveOutcome::NotAsked;
  const bool nested = isNestedInBundle(bundlePath);
  // A bundle nested inside another is still offered even when it lies in Applications; afterwards
  // its source is neither removed nor detached.
  if (liesInApplicationsFolder(bundlePath, services.folders) && !nested) {
    return MoveOutcome::NotAsked;
  }

  const auto diskImageDevice = diskImageDeviceOf(bundlePath, services.system);
  // The resolved folder is used, so a symbolic-linked Applications folder is written through its
  // target.
  const fs::path installFolder = resolved(services.folders.userApplications);
  const fs::path destination = installFolder / bundlePath.filename();
  std::error_code ec;
  const bool destinationExists =
      fs::symlink_status(destination, ec).type() != fs::file_type::not_found;
  // A folder that does not exist yet is made in the nearest one that does.
  fs::path writableFolder = installFolder;
  // This walks up to the nearest existing ancestor and stops at the root: a missing ~/Applications
  // makes the home folder the one tested.
  while (!fs::exists(writableFolder, ec) && writableFolder.has_relative_path()) {
    writableFolder = writableFolder.parent_path();
  }
  const bool needAuthorization =
      !folderIsWritable(services.system, writableFolder) ||
      (destinationExists && !folderIsWritable(services.system, destination));

  // Strings come from the main bundle when no strings bundle is given.
  const auto strings = services.stringsBundle ? services.stringsBundle : AppMover::bundle();
  platform::Alert alert;
  alert.messageText = localized(*strings, "Move to Applications folder in your Home folder?");
  std::string informative =
      localized(*strings,
                "Please move this app to the Applications folder to make it work "
                "properly.");
  if (needAuthorization) {
    informative += " " + localized(*strings,
                                   "Note that this will require an administrator "
                                   "password.");
  } else {
    // The Downloads note appears only without the password note, and the first matching folder
    // ends the loop.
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

  // The application is weakly held; it is activated only while it still exists and is inactive.
  if (auto application = services.application.lock(); application && !application->isActive()) {
    services.workspace->activateIgnoringOtherApps(true);
  }
  const platform::ModalResponse response = services.alerts->runModal(alert);

  // Any answer other than the first button, Escape included, is a decline; the suppression choice
  // is only saved on a decline.
  if (response != platform::kAlertFirstButtonReturn) {
    if (alert.suppressionButton.state == platform::kControlStateOn) {
      services.defaults->setObject(platform::plist::Value(true), kMoveAlertSuppressKey);
    }
    return MoveOutcome::Declined;
  }

  const MoveLog& log = services.log;
  logLine(log, "INFO -- Moving myself to the Applications folder");
  // An existing destination inside a package folder is never replaced.
  if (destinationExists && liesInPackageFolder(destination, services.folders)) {
    logLine(log, fmt::format("ERROR -- Not replacing '{}': a package manager looks after it",
                             destination.string()));
    return showFailure(services, *strings);
  }
  // When a copy at the destination is already running, it is started to take over and nothing is
  // copied.
  if (destinationExists && isRunningAtPath(destination, *services.processInfo)) {
    logLine(log, "INFO -- Switching to an already running version");
    startProgram({platform::Bundle::atPath(destination)->executablePath().string()});
    return MoveOutcome::HandedOver;
  }
  if (needAuthorization) {
    const auto copy = privilegedCopy(bundlePath, destination);
    if (copy.cancelled) {
      logLine(log, "INFO -- Not moving because user canceled authorization");
      return MoveOutcome::Cancelled;
    }
    if (!copy.success) {
      logLine(log, fmt::format("ERROR -- Could not copy myself to {} with authorization",
                               destination.string()));
      return showFailure(services, *strings);
    }
  } else {
    // The copy is made complete under a temporary name beside the destination; only then does
    // an old copy go to the trash and the new one take its name.
    const fs::path incoming =
        installFolder / fmt::format(".{}.new-{}", bundlePath.filename().string(), ::getpid());
    fs::create_directories(installFolder, ec);
    // A leftover from an earlier attempt is cleared first, since plainCopy refuses an existing
    // target.
    fs::remove_all(incoming, ec);
    if (!plainCopy(bundlePath, incoming, log)) {
      fs::remove_all(incoming, ec);
      logLine(log, fmt::format("ERROR -- Could not copy myself to {}", destination.string()));
      return showFailure(services, *strings);
    }
    // The old copy is trashed only once the new one is complete; on failure the new copy is
    // removed and the old one stays.
    if (destinationExists && !moveToTrash(destination, log)) {
      fs::remove_all(incoming, ec);
      return showFailure(services, *strings);
    }
    fs::rename(incoming, destination, ec);
    if (ec) {
      logLine(log, fmt::format("ERROR -- Could not rename '{}' to '{}' ({})", incoming.string(),
                               destination.string(), ec.message()));
      fs::remove_all(incoming, ec);
      return showFailure(services, *strings);
    }
  }

  // The source is removed only when it is neither on a disk image nor nested; failing to remove it
  // only logs a warning.
  if (!diskImageDevice && !nested && !removeOrTrash(bundlePath, log)) {
    logLine(log, "WARNING -- Could not delete application after moving it to Applications folder");
  }
  if (diskImageDevice && !nested) {
    // Started before the relaunch, which may replace this process.
    const auto loop = loopDeviceOf(*diskImageDevice, services.system.sysRoot);
    startDetached(
        {"/bin/sh", "-c",
         detachScript(*diskImageDevice, loop.value_or(*diskImageDevice),
                      services.system.detachDelaySeconds, !findProgram("udisksctl").empty())});
  }
  // A relaunch hook in the system options replaces the default relaunch.
  if (services.system.relaunch) {
    services.system.relaunch(destination);
  } else {
    relaunchFromDestination(destination);
  }
  return MoveOutcome::Relaunching;
}

void offerMoveToApplications(const MoveServices& services) {
  const MoveOutcome outcome = runMoveOffer(services);
  if (outcome == MoveOutcome::Relaunching || outcome == MoveOutcome::HandedOver) {
    // Nothing of the application has started yet, and settings are written as they change: there
    // is nothing to wind down, and the background threads are simply left behind.
    std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors, so stdio is flushed by hand first.
    std::_Exit(0);
  }
}

}  // namespace glowmark
