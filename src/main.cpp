// Entry point: start-up sequence, then the panel driver for the life of the process.
#include <iostream>

#include "util/config/config.h"
#include "util/logger/logger.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  tarv::log::Printf("tarv v{}", tarv::config::kVersion);
  return 0;
}
