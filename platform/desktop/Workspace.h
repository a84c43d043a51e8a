// The desktop workspace: opening URLs in the user's default handler, bringing the application to
// the front and showing its standard About panel.
#pragma once

#include <memory>
#include <string>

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

}  // namespace platform
