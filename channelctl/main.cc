#include <cstdio>
#include <iostream>

#include <log4cplus/initializer.h>

#include "channelctl/channelctl.h"
#include "common/time_source.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result line out when it ends, also into a pipe
  murvo::RealTimeSource time;
  log4cplus::Initializer logging;
  return channelnode::run_channelctl(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, time);
}
