#include <iostream>
#include <string>
#include <vector>

#include "tools/cli/commands.h"
#include "tools/process/interrupts.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  qvx::taau::host::StopOnInterrupts(args.empty() ? "" : args[0]);
  const int status = qvx::taau::host::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
