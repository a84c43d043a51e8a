// Test entry: every test program runs in a private temporary HOME with its XDG folders inside it,
// so that nothing a test persists can touch a real home.
#include <gtest/gtest.h>

#include "support/TempHome.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new testsupport::TempHomeEnvironment());
  return RUN_ALL_TESTS();
}
