// Program entry. Until the application delegate arrives this serves the main run loop and ends
// cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>

#include "platform/Dispatch.h"

int main() {
  auto& loop = platform::RunLoop::main();
  auto quit = [&loop](int) { loop.stop(); };
  loop.addSignalHandler(SIGINT, quit);
  loop.addSignalHandler(SIGTERM, quit);
  std::fprintf(stderr, "glowmark: running; press Ctrl-C to quit\n");
  loop.run();
  std::fprintf(stderr, "glowmark: stopped\n");
  return 0;
}
