#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/commands.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = qvx::taau::host::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
