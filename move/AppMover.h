// The offer, made once at launch, to move the application into the user's applications folder
// and to restart from the moved copy.
//
// The offer is made only for a real bundle (a `Name.app` folder whose Contents/Info.plist names
// the executable that runs) outside an applications folder (or nested inside another bundle),
// unless the user asked never to see it again. Moving copies the bundle beside the destination
// (through pkexec, in one step, when the folder is not writable) and only then swaps it in; cleans
// up the old copy (trash, or the image it was mounted from, detached in the background); then
// restarts from the moved copy: in place on the terminal that started it, else through a detached
// script that waits for this process to end. Failures are logged ("INFO -- ", "WARNING -- ",
// "ERROR -- ") and end with one alert; the application then goes on from where it is.
//
// Applications folders on Linux: the user's `~/Applications`, the destination, and a path with a
// component named "Applications". Package-managed folders (/usr, /usr/local, /opt) count as
// installed: a bundle there is never offered the move, and nothing there is ever replaced or
// removed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/Alert.h"
#include "platform/desktop/Application.h"
#include "platform/desktop/Workspace.h"
#include "platform/system/Bundle.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/UserDefaults.h"

namespace glowmark {

// True once the user declined with "Do not show this message again" ticked.
inline constexpr char kMoveAlertSuppressKey[] = "moveToApplicationsFolderAlertSuppress";
// The strings table every text of the offer is looked up in.
inline constexpr char kMoveStringsTable[] = "MoveApplication";
// The bundle extension, without its dot.
inline constexpr char kBundleExtension[] = ".app";

// The folders the offer knows.
struct MoveFolders {
  // The user's own applications folder, where the bundle moves: ~/Applications.
  std::filesystem::path userApplications;
  // The folders a package manager looks after: /usr, /usr/local and /opt.
  std::vector<std::filesystem::path> packageFolders;
  // The user's downloads folders: XDG_DOWNLOAD_DIR of user-dirs.dirs, and ~/Downloads.
  std::vector<std::filesystem::path> downloads;

  // The folders above, for the current HOME and XDG_CONFIG_HOME.
  static MoveFolders standard();
};

// What the offer reads of Linux and how long it waits, replaceable in tests.
struct MoveSystemOptions {
  std::filesystem::path procRoot = "/proc";
  std::filesystem::path sysRoot = "/sys";
  // Whether this process may write into a folder: access(2) with W_OK unless replaced. (Tests
  // run as root, to whom every folder is writable.)
  std::function<bool(const std::filesystem::path&)> isWritable;
  // Seconds between the relaunch and detaching the image the bundle was started from.
  int detachDelaySeconds = 5;
  // Starts the moved copy in place of this process: relaunchFromDestination unless replaced.
  std::function<void(const std::filesystem::path& destination)> relaunch;
};

using MoveLog = std::function<void(const std::string& line)>;

// What the offer reaches of the system.
struct MoveServices {
  // The bundle that is offered to move.
  std::shared_ptr<platform::Bundle> mainBundle;
  // Where the texts are translated: AppMover::bundle() when null.
  std::shared_ptr<platform::Bundle> stringsBundle;
  std::shared_ptr<platform::UserDefaults> defaults;
  // Who asks the user; null when nobody can be asked (no terminal and no desktop), and then the
  // offer is not made.
  std::shared_ptr<platform::AlertPresenter> alerts;
  std::shared_ptr<platform::Workspace> workspace;
  std::weak_ptr<platform::Application> application;
  std::shared_ptr<platform::ProcessInfo> processInfo;
  MoveFolders folders = MoveFolders::standard();
  MoveSystemOptions system;
  // Where log lines go: standard error unless replaced.
  MoveLog log;
};

// How an offer ended.
enum class MoveOutcome {
  NotAsked,     // suppressed, not a bundle, already in place, or nobody to ask
  Deferred,     // called off the main thread: runs again on the main queue
  Declined,     // "Do Not Move"
  Cancelled,    // the user cancelled the authentication
  Failed,       // logged, and the failure alert was shown
  Relaunching,  // moved; the relaunch script waits for this process to end
  HandedOver,   // a copy already runs at the destination and was started again
};

class AppMover {
 public:
  // The bundle the offer's texts are translated in: the main bundle, where the program keeps all
  // its resources.
  static std::shared_ptr<platform::Bundle> bundle();
};

// Makes the offer and answers how it ended, without ending the process.
MoveOutcome runMoveOffer(const MoveServices& services);
// The entry, from applicationWillFinishLaunching: makes the offer and ends the process with
// status 0 when the application moved or handed over.
void offerMoveToApplications(const MoveServices& services);

// Whether `bundle` is a `Name.app` folder whose Contents/Info.plist names, as CFBundleExecutable,
// the executable the bundle stands for, and that executable lies at Contents/MacOS/<name>. Only
// such a folder is ever offered the move.
bool isMovableBundle(const platform::Bundle& bundle);
bool liesInApplicationsFolder(const std::filesystem::path& bundlePath, const MoveFolders& folders);
// Whether `path` lies in a package-managed folder, as written or with its links resolved.
bool liesInPackageFolder(const std::filesystem::path& path, const MoveFolders& folders);
bool isNestedInBundle(const std::filesystem::path& bundlePath);
// The device of the mounted image the bundle lives on, or nullopt when its file system is the
// root one or is not backed by an image (a loop device).
std::optional<std::string> diskImageDeviceOf(const std::filesystem::path& bundlePath,
                                             const MoveSystemOptions& system);

// Whether another process runs an executable inside the bundle at `bundlePath`.
bool isRunningAtPath(const std::filesystem::path& bundlePath, const platform::ProcessInfo& info);

bool moveToTrash(const std::filesystem::path& path, const MoveLog& log);
bool removeOrTrash(const std::filesystem::path& path, const MoveLog& log);

struct PrivilegedCopyResult {
  bool success = false;
  bool cancelled = false;
};
// The script privilegedCopy runs as the administrator, with the source as $1 and the destination
// as $2: it copies the source beside the destination under a temporary name, compares the copy
// with the source, and only then swaps it in for the destination (whose old copy is removed
// last). Any failure removes the temporary copy, leaves the destination as it was and exits 3.
std::string privilegedCopyScript();
// Replaces `destination` with a copy of `source` as the administrator: privilegedCopyScript in
// one pkexec call, so there is one authentication. Dismissing it is a cancel; anything else that
// fails is a failure.
PrivilegedCopyResult privilegedCopy(const std::filesystem::path& source,
                                    const std::filesystem::path& destination);
bool plainCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
               const MoveLog& log);

// The script that waits for process `pid` to end and then starts `executable`.
std::string relaunchScript(int pid, const std::filesystem::path& executable);
// Starts the executable of the bundle at `destination` with this process's arguments. When this
// process is in the foreground of the terminal on its standard input, the moved copy replaces it
// in place (exec) and so keeps the terminal; otherwise relaunchScript runs in a session of its
// own, detached from this process's terminal, so that hanging it up does not stop the relaunch.
void relaunchFromDestination(const std::filesystem::path& destination);
// The script that detaches the image of `device` after `delaySeconds`, in the background: with
// udisksctl when it is installed, else with umount and losetup.
std::string detachScript(const std::string& device, const std::string& loopDevice, int delaySeconds,
                         bool useUdisksctl);

std::string shellQuote(std::string_view text);

}  // namespace glowmark
