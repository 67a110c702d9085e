#pragma once
// A cheap "potentially a disk image" test standing in for a disk-image
// framework: it lets every image with a trailer through, and files named as
// images, so that the caller's own trailer checks can say what is wrong.

#include <filesystem>

namespace vouchctl::platform {

class DiskImages {
public:
  enum Flags : int { none = 0, quickCheck = 1 };
  // 0 on success, else an errno value. Nothing needs setting up here.
  static int initialize();
  // True for a regular file whose name ends in ".dmg" (any case), or whose
  // 512-byte trailer area starts with "koly" in any letter case. Reads at most
  // four bytes. Never throws.
  static bool isPotentiallyDiskImage(const std::filesystem::path& path, int flags);
};

}  // namespace vouchctl::platform
