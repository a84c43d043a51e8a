// The desktop workspace: opening URLs in the user's default handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class Workspace {
 public:
  virtual ~Workspace() = default;

  // The desktop's workspace (the Linux one) unless a test installed another.
  static std::shared_ptr<Workspace> shared();
  static void setShared(std::shared_ptr<Workspace> workspace);
  static void resetShared();

  // Hands the URL to the user's default handler; answers whether that was possible.
  virtual bool openURL(const std::string& url) = 0;
};

// Opens URLs with xdg-open when it is installed; otherwise prints them to standard output so
// that a person at the terminal can follow them.
class LinuxWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override;
};

// Records every request and answers a settable result.
class SimulatedWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override;
  std::vector<std::string> openedURLs() const;
  void setOpenResult(bool result);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool result_ = true;
};

}  // namespace platform
