/*
 * Each public request records a trace event marking register or unregister, but only while tracing
 * is enabled, and then hands off to the subclass's virtual, whose result and error are returned
 * unchanged.
 */
#include "platform/desktop/LoginItemService.h"

#include "platform/runtime/Trace.h"

namespace platform {
namespace {

void traceRequest(bool registering) {
  if (!Trace::isEnabled()) return;
  TraceEvent event = Trace::call("loginItem");
  event["register"] = registering;
  Trace::record(event);
}

}  // namespace

bool LoginItemService::registerAndReturnError(std::string* error) {
  traceRequest(true);
  return registerLoginItem(error);
}

bool LoginItemService::unregisterAndReturnError(std::string* error) {
  traceRequest(false);
  return unregisterLoginItem(error);
}

}  // namespace platform
