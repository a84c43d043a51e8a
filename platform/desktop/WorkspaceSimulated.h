// The desktop workspace for tests: records every request.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/Workspace.h"

namespace platform {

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
