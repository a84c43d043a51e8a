/*
 * Answers each ProcessInfo question from Linux sources: the process environment, files under the
 * /proc root (comm, cmdline, status, the exe link and the numbered process folders), DMI files
 * under the /sys root, and uname through kernel(). A KernelIdentity given to the constructor
 * replaces uname. All file reads go through readFile, which reports nothing, so a missing or
 * unreadable file becomes a fallback value or a skipped entry rather than an error. Nothing is
 * cached between calls, so every answer is read afresh.
 */
#include "platform/system/ProcessInfoLinux.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "platform/system/Paths.h"

extern char** environ;

namespace platform {
namespace {

// Strips spaces, tabs, line ends and NULs from both ends. Files such as comm end in a newline that
// would otherwise become part of the name.
std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
  while (!text.empty() && space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && space(text.back()))
    text.remove_suffix(1);
  return std::string(text);
}

// NUL-separated fields, as in /proc/<pid>/cmdline.
std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    // A trailing NUL, as cmdline has, adds no empty last field because the loop ends once the text
    // is used up. "a\0b\0" gives {"a", "b"}, while "a\0\0b" keeps an empty middle field.
    std::size_t end = text.find('\0');
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fields;
}

// Only non-empty runs of ASCII digits, so /proc entries such as "self" are not taken for
// processes.
bool isNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

LinuxProcessInfo::LinuxProcessInfo(std::filesystem::path procRoot, std::filesystem::path sysRoot,
                                   std::optional<KernelIdentity> kernel)
    : procRoot_(std::move(procRoot)), sysRoot_(std::move(sysRoot)), kernel_(std::move(kernel)) {}

// The fixture identity wins. If uname fails, every field stays empty, and callers read that as
// unknown: the version becomes 0.0.0, the version string "Linux" and the build "Unknown".
KernelIdentity LinuxProcessInfo::kernel() const {
  if (kernel_) return *kernel_;
  KernelIdentity identity;
  struct utsname names {};
  if (::uname(&names) == 0) {
    identity.systemName = names.sysname;
    identity.release = names.release;
    identity.version = names.version;
    identity.nodeName = names.nodename;
  }
  return identity;
}

std::map<std::string, std::string> LinuxProcessInfo::environment() const {
  std::map<std::string, std::string> variables;
  // Entries with no '=' or with '=' first (an empty name) are skipped. Because emplace does not
  // overwrite, the first of two entries with the same name is kept.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::optional<std::string> LinuxProcessInfo::environmentValue(const std::string& name) const {
  const char* value = ::getenv(name.c_str());
  // An unset variable gives nullopt, while one set to nothing gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int LinuxProcessInfo::processIdentifier() const {
  return static_cast<int>(::getpid());
}

// Tries three sources in order: comm, trimmed; then the file name the exe link points to; then the
// C library's program_invocation_short_name. An empty comm counts as missing.
std::string LinuxProcessInfo::processName() const {
  if (std::optional<std::string> comm = readFile(procRoot_ / "self" / "comm")) {
    std::string name = trimmed(*comm);
    if (!name.empty()) return name;
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(procRoot_ / "self" / "exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return program_invocation_short_name;
}

std::vector<std::string> LinuxProcessInfo::arguments() const {
  std::optional<std::string> cmdline = readFile(procRoot_ / "self" / "cmdline");
  // An unreadable cmdline gives no arguments rather than a failure.
  if (!cmdline) return {};
  return splitNul(*cmdline);
}

OperatingSystemVersion LinuxProcessInfo::operatingSystemVersion() const {
  return parseOperatingSystemVersion(kernel().release);
}

std::string LinuxProcessInfo::operatingSystemVersionString() const {
  KernelIdentity identity = kernel();
  // With systemName "Linux" and release "6.1.0-18-amd64" this gives "Linux 6.1.0-18-amd64". An
  // empty release leaves just the name.
  std::string text = identity.systemName.empty() ? std::string("Linux") : identity.systemName;
  if (!identity.release.empty()) text += " " + identity.release;
  return text;
}

std::string LinuxProcessInfo::modelIdentifier() const {
  const std::filesystem::path dmi = sysRoot_ / "class" / "dmi" / "id";
  // product_name is tried before board_name. A file that exists but holds only white space counts
  // as missing.
  for (const char* file : {"product_name", "board_name"}) {
    if (std::optional<std::string> text = readFile(dmi / file)) {
      std::string name = trimmed(*text);
      if (!name.empty()) return name;
    }
  }
  return "Unknown";
}

std::string LinuxProcessInfo::osBuild() const {
  std::string build = trimmed(kernel().version);
  return build.empty() ? std::string("Unknown") : build;
}

std::optional<bool> LinuxProcessInfo::isDebuggerAttached() const {
  std::optional<std::string> status = readFile(procRoot_ / "self" / "status");
  if (!status) return std::nullopt;
  constexpr std::string_view kField = "TracerPid:";
  std::string_view text(*status);
  // Walks status one line at a time to find the line starting "TracerPid:". A missing file, a
  // missing field or a value that is not a number gives nullopt; any non-zero number means a
  // tracer is attached.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line =
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.substr(0, kField.size()) == kField) {
      std::string value = trimmed(line.substr(kField.size()));
      long pid = 0;
      auto [next, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
      (void)next;
      if (ec != std::errc()) return std::nullopt;
      return pid != 0;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

std::vector<RunningProcess> LinuxProcessInfo::runningProcesses() const {
  std::vector<RunningProcess> processes;
  std::error_code ec;
  std::filesystem::directory_iterator it(procRoot_, ec);
  // If /proc cannot be listed, the answer is empty; if the listing fails partway, the processes
  // gathered so far are returned.
  if (ec) return processes;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!isNumber(name)) continue;
    int pid = 0;
    auto [next, parseError] = std::from_chars(name.data(), name.data() + name.size(), pid);
    (void)next;
    // A digit string too long for an int makes from_chars fail, and that folder is skipped.
    if (parseError != std::errc()) continue;

    // A process can end between listing and reading; whatever cannot be read then is skipped.
    std::optional<std::string> comm = readFile(it->path() / "comm");
    if (!comm) continue;
    RunningProcess process;
    process.pid = pid;
    process.name = trimmed(*comm);
    std::error_code linkError;
    process.executablePath = std::filesystem::read_symlink(it->path() / "exe", linkError);
    // The exe link often cannot be read for processes of other users or kernel threads, and then
    // the path is left empty.
    if (linkError) process.executablePath.clear();
    int error = 0;
    std::optional<std::string> cmdline = readFile(it->path() / "cmdline", &error);
    // A cmdline that has vanished means the process ended, so it is dropped. Other errors, such as
    // a denied read, keep the process with no arguments.
    if (!cmdline && (error == ENOENT || error == ESRCH)) continue;
    if (cmdline) process.arguments = splitNul(*cmdline);
    processes.push_back(std::move(process));
  }
  return processes;
}

std::string LinuxProcessInfo::hostName() const {
  // With a fixture identity, its node name is the answer, so the real machine never shows through.
  if (kernel_) return kernel_->nodeName;
  char buffer[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and gethostname is given one byte less than its size, so the last
  // byte stays NUL even if the name is cut short. On failure the answer falls back to uname's node
  // name.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return kernel().nodeName;
  return buffer;
}

}  // namespace platform
