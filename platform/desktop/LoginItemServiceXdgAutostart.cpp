/*
 * Keeps login startup as a desktop entry file. forBundle takes the id, name and executable from
 * the bundle, falling back to the running executable, its file name and the name in turn.
 * entryPath derives the file name from the id, and desktopEntry builds the text, escaping the
 * executable for the Exec line. Registering creates the folder and then writes the file;
 * unregistering unlinks it. isRegistered only checks that a regular file is there.
 */
#include "platform/desktop/LoginItemServiceXdgAutostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"

namespace platform {
namespace {

// One argument of an Exec line: always quoted, with the characters that are special inside
// quotes escaped, then escaped again as a string value (backslashes doubled), and with field
// codes disarmed ('%' doubled).
std::optional<std::string> execArgument(const std::string& argument) {
  // The first pass quotes, and the second escapes everything including the backslashes the first
  // pass added. For example, a"b becomes "a\"b" and then "a\\"b" in the file, and %x becomes %%x.
  std::string quoted = "\"";
  for (char c : argument) {
    // A line break cannot be carried in a one-line Exec value, so the whole entry is refused.
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// A value of a plain string key: line breaks cannot appear in it.
std::string entryValue(const std::string& text) {
  std::string out;
  // Line breaks become spaces, so a name cannot start a new key line in the entry.
  for (char c : text)
    out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

XdgAutostartLoginItemService::XdgAutostartLoginItemService(std::string applicationId,
                                                           std::string name,
                                                           std::filesystem::path executable)
    : applicationId_(std::move(applicationId)),
      name_(std::move(name)),
      executable_(std::move(executable)) {}

std::shared_ptr<XdgAutostartLoginItemService> XdgAutostartLoginItemService::forBundle(
    const Bundle& bundle) {
  std::string id = bundle.bundleIdentifier();
  std::string name;
  if (auto value = bundle.objectForInfoDictionaryKey("CFBundleName"); value && value->asString()) {
    name = *value->asString();
  }
  std::filesystem::path executable = bundle.executablePath();
  // With no bundle executable, the target of the /proc/self/exe link is used; the error-code form
  // throws nothing.
  if (executable.empty()) {
    std::error_code ec;
    executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
  // Fallbacks in order: the name from the executable's file name, and the id from the name.
  if (name.empty()) name = executable.filename().string();
  if (id.empty()) id = name;
  return std::make_shared<XdgAutostartLoginItemService>(std::move(id), std::move(name),
                                                        std::move(executable));
}

std::filesystem::path XdgAutostartLoginItemService::entryPath() const {
  std::string file = applicationId_;
  // Slashes would make a subfolder, so for example an id of "a/b" is written as "a_b.desktop".
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  return xdgConfigHome() / "autostart" / (file + ".desktop");
}

bool XdgAutostartLoginItemService::isRegistered() const {
  std::error_code ec;
  // Any error reading the path counts as not registered instead of throwing.
  return std::filesystem::is_regular_file(entryPath(), ec);
}

std::optional<std::string> XdgAutostartLoginItemService::desktopEntry(
    const std::string& name, const std::filesystem::path& executable) {
  auto exec = execArgument(executable.string());
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         entryValue(name) +
         "\n"
         "Exec=" +
         *exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartLoginItemService::registerLoginItem(std::string* error) {
  const auto entry = desktopEntry(name_, executable_);
  if (!entry) {
    if (error) *error = "the executable's path cannot be written in an autostart entry";
    return false;
  }
  const auto path = entryPath();
  int errorNumber = 0;
  // The folder is created with mode 0700, and the error number it reports is turned into text with
  // strerror.
  if (!createDirectories(path.parent_path(), 0700, &errorNumber)) {
    if (error) {
      *error = "cannot create the folder " + path.parent_path().string() + ": " +
               std::strerror(errorNumber);
    }
    return false;
  }
  if (!writeFileAtomically(path, *entry, 0644)) {
    if (error) *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

bool XdgAutostartLoginItemService::unregisterLoginItem(std::string* error) {
  const auto path = entryPath();
  // ENOENT is accepted, so removing an absent entry succeeds; errno is read right after unlink,
  // before any other call can change it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (error) *error = "cannot remove " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace platform
