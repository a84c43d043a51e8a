/*
 * Keeps one process-wide HTTP client slot, read and replaced under a single mutex; an unset slot
 * gives null.
 */
#include "Beacon/Internals/HttpClient/DependencyConfiguration.h"

#include <mutex>

namespace beacon {
namespace {

std::mutex& configurationMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<HttpClientProtocol>& httpClientSlot() {
  // Allocated once and never destroyed, so it stays valid during static teardown.
  static auto* slot = new std::shared_ptr<HttpClientProtocol>();
  return *slot;
}

}  // namespace

std::shared_ptr<HttpClientProtocol> DependencyConfiguration::httpClient() {
  std::lock_guard lock(configurationMutex());
  return httpClientSlot();
}

void DependencyConfiguration::setHttpClient(std::shared_ptr<HttpClientProtocol> httpClient) {
  std::lock_guard lock(configurationMutex());
  httpClientSlot() = std::move(httpClient);
}

}  // namespace beacon
