// Lets an embedding program put its own HTTP client in place of the SDK's before the SDK starts.
#pragma once

#include <memory>

#include "Beacon/Internals/HttpClient/HttpClientProtocol.h"

namespace beacon {

class DependencyConfiguration {
 public:
  // The client the SDK start uses for its channel group, when set. Read and written under one
  // process-wide lock.
  static std::shared_ptr<HttpClientProtocol> httpClient();
  static void setHttpClient(std::shared_ptr<HttpClientProtocol> httpClient);
};

}  // namespace beacon
