// collector: a local ingestion back end for both routes (see Collector.h). Runs until interrupted;
// on SIGINT or SIGTERM it prints its summary.
#include <csignal>
#include <iostream>
#include <string>

#include "tools/collector/Collector.h"

int main(int argc, char** argv) {
  std::string error;
  auto line = collector::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!line) {
    std::cerr << "collector: " << error << "\n" << collector::kUsage;
    return 2;
  }
  if (line->showHelp) {
    std::cout << collector::kUsage;
    return 0;
  }
  auto collector = collector::Collector::start(line->options, &error);
  if (!collector) {
    std::cerr << "collector: " << error << "\n";
    return 1;
  }
  collector->script(line->script);
  std::cout << "collector listening on " << collector->url() << std::endl;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  collector->stop();
  std::cout << collector->summary().toText();
  return 0;
}
