// What channel units see of an ingestion: one send per batch of logs, its readiness and its
// enabled state.
//
// Threading contract of the sending pipeline, top to bottom:
//   log queue (channel group and units) -> ingestion -> HTTP client -> HTTP call
// Each layer may call only the layers below it, and holds its own lock only while it reads or
// changes its own state: no layer calls a lower one, a completion or a delegate with its lock
// held. So locks are never nested across layers and any completion may call back into any layer.
// Completions run on any thread (the URL session's, a retry timer's, the main thread, or
// synchronously on the caller's when a send is refused at once); the log queue's completions
// must only `async` their work back onto the log queue, never `sync`, since the caller may be the
// log queue itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"
#include "Beacon/Internals/Model/LogContainer.h"

namespace beacon {

inline constexpr long kInvalidContainerErrorCode = 1;
inline constexpr const char* kInvalidContainerErrorDescription = "Invalid log container.";

inline Error invalidContainerError() {
  return Error{kErrorDomain, kInvalidContainerErrorCode, kInvalidContainerErrorDescription};
}

// The outcome of one send: its identifier (the batch id for the Beacon ingestion), the response
// or none, the response body or none, the error or none.
using IngestionSendCompletion =
    std::function<void(const std::string& callId, const std::optional<HttpResponse>& response,
                       const std::optional<Bytes>& data, const std::optional<Error>& error)>;

class IngestionProtocol {
 public:
  virtual ~IngestionProtocol() = default;

  virtual void sendAsync(const std::shared_ptr<LogContainer>& data,
                         IngestionSendCompletion completionHandler) = 0;
  // The same with an entity tag for the request headers.
  virtual void sendAsync(const std::shared_ptr<LogContainer>& data,
                         const std::optional<std::string>& eTag,
                         IngestionSendCompletion completionHandler) = 0;
  // Whether the ingestion has what it needs to send.
  virtual bool isReadyToSend() = 0;
  // Enabled, and network requests allowed SDK-wide.
  virtual bool isEnabled() = 0;
  virtual void setEnabled(bool isEnabled, bool deleteDataOnDisabled) = 0;
  // Adds an observer told, on any thread and without locks held, when sending resumes after a
  // pause (the network came back); it answers false once it wants no more news and is dropped.
  // Ingestions that never pause ignore it.
  virtual void addResumeObserver(std::function<bool()> /*observer*/) {}
  // Cancels every send on the wire and takes no new ones (the process is ending): each cancelled
  // send completes as cancelled. Ingestions with nothing on the wire ignore it.
  virtual void cancelAllSends() {}
};

}  // namespace beacon
