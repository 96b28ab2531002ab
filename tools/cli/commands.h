// The subcommands of taau. Each takes the arguments after its name and returns the exit code:
// 0 success, 1 a failure (printed), 2 a usage error (printed with the usage of the command).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qvx::taau::host {

using Arguments = std::vector<std::string>;

int RunCommand(const Arguments& args, std::ostream& out, std::ostream& err);
int CompareCommand(const Arguments& args, std::ostream& out, std::ostream& err);
int DemoCommand(const Arguments& args, std::ostream& out, std::ostream& err);

// The whole usage text, or one command's part of it.
std::string Usage();
std::string CommandUsage(const std::string& command);

// Dispatches argv[1] to its command; no command, "help", "-h" or "--help" print the usage.
int Main(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace qvx::taau::host
