// collector: a local ingestion back end for both routes (see Collector.h). Runs until interrupted;
// on SIGINT or SIGTERM it prints its summary.
#include <csignal>
#include <iostream>
#include <string>

#include "tools/collector/Collector.h"

namespace {

constexpr const char* kUsage =
    "usage: collector [--port N] [--host ADDRESS] [--db FILE] [--script ANSWERS]\n"
    "                 [--app-secret SECRET] [--quiet]\n"
    "  --port N          the port (default 8080; 0 picks a free one)\n"
    "  --host ADDRESS    the address to listen on (default 127.0.0.1)\n"
    "  --db FILE         the SQLite file the logs go to (default collector.sqlite)\n"
    "  --script ANSWERS  answers for the first requests, e.g. 503:250x3,200\n"
    "  --app-secret SECRET  refuse Beacon requests carrying another App-Secret\n"
    "  --quiet           no line per batch\n"
    "Open http://HOST:PORT/ for the summary and the latest logs.\n";

}  // namespace

int main(int argc, char** argv) {
  collector::Collector::Options options;
  options.port = 8080;
  options.database = "collector.sqlite";
  options.printBatches = true;
  std::vector<collector::ScriptedAnswer> script;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "collector: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::stoi(value());
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--db") {
      options.database = value();
    } else if (arg == "--script") {
      std::string error;
      auto parsed = collector::parseScript(value(), &error);
      if (!parsed) {
        std::cerr << "collector: " << error << "\n";
        return 2;
      }
      script = *parsed;
    } else if (arg == "--app-secret") {
      options.appSecret = value();
    } else if (arg == "--quiet") {
      options.printBatches = false;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "collector: unknown argument \"" << arg << "\"\n" << kUsage;
      return 2;
    }
  }
  std::string error;
  auto collector = collector::Collector::start(options, &error);
  if (!collector) {
    std::cerr << "collector: " << error << "\n";
    return 1;
  }
  collector->script(script);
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
