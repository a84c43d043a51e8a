// Utility: the application's state and environment.
#include <string>

#include "Beacon/Internals/Util/Utility.h"
#include "platform/desktop/Workspace.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Bundle.h"

namespace beacon {

std::shared_ptr<platform::Application> Utility::sharedApp() {
  return platform::Application::shared();
}

std::shared_ptr<platform::ApplicationDelegate> Utility::sharedAppDelegate() {
  return sharedApp()->delegate();
}

// An executable path containing ".appex/" answers Unknown without touching the shared application.
// Example: ".../Share.appex/Contents/MacOS/Share" gives Unknown. Any other path, or no main
// bundle, falls through to sharedAppState.
ApplicationState Utility::applicationState() {
  auto bundle = platform::Bundle::main();
  if (bundle && bundle->executablePath().string().find(".appex/") != std::string::npos) {
    return ApplicationState::Unknown;
  }
  return sharedAppState();
}

ApplicationState Utility::sharedAppState() {
  // Off the main thread the answer is Unknown rather than a query of the shared application, so
  // only main-thread callers can get Active or Background.
  if (!platform::RunLoop::main().isMainThread()) return ApplicationState::Unknown;
  // Only two states come from here: a hidden application counts as Background, any other as
  // Active.
  return sharedApp()->isHidden() ? ApplicationState::Background : ApplicationState::Active;
}

void Utility::sharedAppOpenUrl(const std::string& url, std::function<void(bool)> completion) {
  // Returns before the URL is opened. The lambda holds its own copy of the URL and the moved
  // completion, and it runs on the main queue. An empty completion is allowed and skipped.
  platform::DispatchQueue::main()->async([url, completion = std::move(completion)] {
    const bool opened = platform::Workspace::shared()->openURL(url);
    if (completion) completion(opened);
  });
}

bool Utility::hasEmbeddedMobileProvision() {
  auto bundle = platform::Bundle::main();
  // No main bundle gives false.
  return bundle && bundle->pathForResource("embedded", "mobileprovision").has_value();
}

bool Utility::isAppStoreReceiptSandbox() {
  // Where a store receipt would be; this platform's bundles have none of their own.
  auto bundle = platform::Bundle::main();
  if (!bundle) return false;
  const std::string receipt = (bundle->bundlePath() / "Contents/_MASReceipt/receipt").string();
  return receipt.ends_with("sandboxReceipt");
}

}  // namespace beacon
