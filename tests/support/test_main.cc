/*
 * Runs the GoogleTest suite while log4cplus stays initialised until main returns.
 */
#include <gtest/gtest.h>
#include <log4cplus/initializer.h>

int main(int argc, char** argv) {
  log4cplus::Initializer logging;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
