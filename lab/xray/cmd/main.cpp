// The lab's proxy core program: the command line goes to the package, the exit code back to the system.
#include "lab/xray/cli.hpp"

int main(int argc, char** argv) { return xray::Main(std::vector<std::string>(argv + 1, argv + argc)); }
