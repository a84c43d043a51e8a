// A process that boosts one display of an X server and then waits to be killed, so that a test
// can watch what a run that did not end cleanly leaves behind.
// Usage: display_boost_helper DISPLAY STATE_FOLDER DISPLAY_ID
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop/DisplayServicesRandr.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: display_boost_helper DISPLAY STATE_FOLDER DISPLAY_ID\n");
    return 2;
  }
  std::string why;
  auto displays = platform::RandrDisplayServices::open({argv[1], argv[2], ""}, &why);
  if (!displays) {
    std::fprintf(stderr, "display_boost_helper: %s\n", why.c_str());
    return 1;
  }
  const float boost[] = {0.0f, 1.6f};
  const auto id = static_cast<platform::DisplayId>(std::strtoul(argv[3], nullptr, 10));
  if (displays->setTransferByTable(id, 2, boost, boost, boost) != platform::kDisplaySuccess) {
    return 1;
  }
  std::printf("boosted\n");
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
