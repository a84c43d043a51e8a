// Temporary folders for tests: the process-wide temporary HOME and per-test scratch directories.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

// A directory created empty and removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "glowmark-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The environment of a child process whose home and XDG folders all lie in `home`.
inline std::vector<std::string> homeEnvironment(const std::filesystem::path& home) {
  return {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "PATH=/usr/bin:/bin",
  };
}

// The null-terminated pointer array of exec-style calls; the strings must outlive it.
inline std::vector<char*> cStringArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME into a fresh
// temporary folder for the whole test program.
class TempHomeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_->path() / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_->path() / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_->path() / ".local/state").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

}  // namespace testsupport
