// corvane-helper: the privileged half of the Corvane client.
#include <string>
#include <vector>

#include "helper/commands.h"

int main(int argc, char** argv) { return corvane::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc)); }
