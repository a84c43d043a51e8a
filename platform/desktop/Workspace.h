// The desktop workspace: opening URLs in the user's default handler, bringing the application to
// the front and showing its standard About panel.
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
  bool openURL(const std::string& url);
  // Makes this application the active one; with `ignoringOtherApps` even while another
  // application is active.
  void activateIgnoringOtherApps(bool ignoringOtherApps);
  // Shows the standard About panel of the main bundle: name, version and build.
  void orderFrontStandardAboutPanel();

 protected:
  virtual bool open(const std::string& url) = 0;
  virtual void activate(bool ignoringOtherApps) = 0;
  virtual void showAboutPanel() = 0;
};

// Opens URLs with xdg-open when it is installed; otherwise, or when it fails, prints them to
// standard output so that a person at the terminal can follow them. The About panel is printed
// there too. The application counts as active once activated.
class LinuxWorkspace final : public Workspace {
 protected:
  bool open(const std::string& url) override;
  void activate(bool ignoringOtherApps) override;
  void showAboutPanel() override;
};

// Records every request and answers a settable result. Another application can be made the
// active one; activating without ignoring it then changes nothing.
class SimulatedWorkspace final : public Workspace {
 public:
  std::vector<std::string> openedURLs() const;
  void setOpenResult(bool result);

  void setOtherApplicationActive() { selfActive_ = false; }
  bool isApplicationActive() const { return selfActive_; }
  int aboutPanelCount() const { return aboutPanels_; }
  // Whether the last About panel came up while the application was active.
  bool aboutPanelShownWhileActive() const { return aboutWhileActive_; }

 protected:
  bool open(const std::string& url) override;
  void activate(bool ignoringOtherApps) override;
  void showAboutPanel() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool result_ = true;
  bool selfActive_ = false;
  int aboutPanels_ = 0;
  bool aboutWhileActive_ = false;
};

}  // namespace platform
