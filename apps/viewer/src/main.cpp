/*
 * Hands the arguments after the program's name to app_main and returns its result.
 */
#include <string>
#include <vector>

#include "desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tarnwick::viewer::start::app_main(std::move(args));
}
