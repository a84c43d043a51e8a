/*
 * Reads the mount table and answers which mount holds a path and which loop device backs a block
 * device. readMountInfo hands the file's text to parseMountInfo, which splits each line into
 * space-separated fields and keeps only the mount id, mount point, file system type and source.
 * mountContaining then matches a path against those entries with pathIsWithin. The entries keep
 * the file's order, which mountContaining relies on when two mounts share a point.
 */
#include "move/Mounts.h"

#include <charconv>
#include <sstream>
#include <system_error>

#include "platform/system/Paths.h"

namespace glowmark {
namespace {

std::string decodeOctalEscapes(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // All three characters after the backslash must parse as octal: "\040" becomes byte 32 (a
    // space), while in "\09x" parsing stops at the 9, so the backslash is kept as an ordinary
    // character.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      int value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of spaces separate fields, so no field is empty and leading or trailing spaces add none;
// tabs do not separate.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    auto end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = splitSpaces(text.substr(at, end - at));
    at = end + 1;
    // id parent major:minor root mount-point options [optional fields...] - type source options
    std::size_t separator = 0;
    // The search starts at index 6, after the six fixed fields, because the optional fields before
    // "-" vary in number; "-" can never sit at index 0, so 0 means none was found.
    for (std::size_t i = 6; i < fields.size(); ++i) {
      if (fields[i] == "-") {
        separator = i;
        break;
      }
    }
    // A line without the separator, without both type and source after it, or whose first field is
    // not wholly a number is skipped rather than ending the parse.
    if (separator == 0 || separator + 2 >= fields.size()) continue;
    MountEntry entry;
    auto [idEnd, ec] =
        std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.mountId);
    if (ec != std::errc() || idEnd != fields[0].data() + fields[0].size()) continue;
    // Field 4 is the mount point; the root field and both option fields are dropped.
    entry.mountPoint = decodeOctalEscapes(fields[4]);
    entry.fileSystemType = decodeOctalEscapes(fields[separator + 1]);
    entry.source = decodeOctalEscapes(fields[separator + 2]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> readMountInfo(const std::filesystem::path& procRoot) {
  const auto text = platform::readFile(procRoot / "self/mountinfo");
  if (!text) return {};
  return parseMountInfo(*text);
}

bool pathIsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Only lexical normalization is done, so symbolic links are not resolved and callers must pass
  // resolved paths.
  const auto innerNormal = inner.lexically_normal();
  const auto outerNormal = outer.lexically_normal();
  auto i = innerNormal.begin();
  for (auto o = outerNormal.begin(); o != outerNormal.end(); ++o) {
    // A trailing separator leaves an empty last component; it matches anything.
    if (o->empty() && std::next(o) == outerNormal.end()) return true;
    if (i == innerNormal.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& mounts,
                                          const std::filesystem::path& path) {
  std::optional<MountEntry> best;
  std::size_t bestLength = 0;
  for (const auto& entry : mounts) {
    if (!pathIsWithin(path, entry.mountPoint)) continue;
    // The length counts components: "/" has 1 and "/home" has 2, so for "/home/a" the "/home"
    // entry beats "/"; with ">=", a later entry at the same point replaces an earlier one.
    const std::size_t length = std::distance(entry.mountPoint.begin(), entry.mountPoint.end());
    // Later entries are mounted over earlier ones at the same point.
    if (!best || length >= bestLength) {
      best = entry;
      bestLength = length;
    }
  }
  return best;
}

std::optional<std::string> loopDeviceOf(std::string_view device,
                                        const std::filesystem::path& sysRoot) {
  constexpr std::string_view prefix = "/dev/loop";
  if (!device.starts_with(prefix)) return std::nullopt;
  // For "/dev/loop3p1" the rest is "3p1": number "3" and partition "p1", giving "loop3".
  // "/dev/loop" (no number) and "/dev/loop3p" (no partition number) give nullopt.
  std::string_view rest = device.substr(prefix.size());
  const auto digitsEnd = rest.find_first_not_of("0123456789");
  const std::string_view number = rest.substr(0, digitsEnd);
  if (number.empty()) return std::nullopt;
  if (digitsEnd != std::string_view::npos) {
    // A partition of the loop device: "p" and its number.
    const std::string_view partition = rest.substr(digitsEnd);
    if (partition.size() < 2 || partition[0] != 'p' ||
        partition.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const std::string name = "loop" + std::string(number);
  std::error_code ec;
  // Any error while checking counts as no backing file.
  if (!std::filesystem::exists(sysRoot / "block" / name / "loop/backing_file", ec)) {
    return std::nullopt;
  }
  return "/dev/" + name;
}

}  // namespace glowmark
