#pragma once
// kavro-server's command line: serving (the default) or one of its commands.
#include <csignal>
#include <map>
#include <string>

namespace kavro {

struct TCommandArgs {
  std::string Command;  // "" to serve; else the command's flag ("--add-key")
  std::string Value;    // what follows the flag, when it takes a value
  std::map<std::string, std::string> Options;
  std::string Option(const std::string& name, const std::string& fallback = "") const;
};

// Reads the command line; --home is applied at once. False for a command line that is wrong.
bool ParseArguments(int argc, char** argv, TCommandArgs& args);
// Runs a command other than serving and gives its exit code.
int RunCommand(const TCommandArgs& args, const sigset_t& signals);
// The usage on stderr; 2, the exit code of a wrong command line.
int Usage();

}  // namespace kavro
