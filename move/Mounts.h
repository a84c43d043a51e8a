// The mount table of this process, as /proc/self/mountinfo tells it, and the loop devices behind
// mounted images.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glowmark {

struct MountEntry {
  int mountId = 0;
  std::filesystem::path mountPoint;
  std::string fileSystemType;
  // The mounted-from name: "/dev/loop3", "tmpfs", "server:/export".
  std::string source;
};

// The entries of a mountinfo text, in order; malformed lines are skipped. Octal escapes ("\040"
// for a space) are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// The entries of `<procRoot>/self/mountinfo`; empty when it cannot be read.
std::vector<MountEntry> readMountInfo(const std::filesystem::path& procRoot);

// The mount that holds `path` (absolute, symbolic links resolved): the last-mounted entry whose
// mount point is the longest leading run of the path's components. nullopt when none is.
std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& mounts,
                                          const std::filesystem::path& path);

// Whether `inner` is `outer` or lies inside it, compared component by component ("/optimal"
// does not lie inside "/opt").
bool pathIsWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The loop device a block device belongs to: "/dev/loop3" for "/dev/loop3" and "/dev/loop3p1",
// when `<sysRoot>/block/loop3/loop/backing_file` exists (the device is attached to an image
// file). nullopt for anything else.
std::optional<std::string> loopDeviceOf(std::string_view device,
                                        const std::filesystem::path& sysRoot);

}  // namespace glowmark
