// quorveld: Quorvel agent.
#include "daemon/cli/daemon_main.hpp"

int main(int argc, char** argv) { return quorvel::daemon::daemon_main(argc, argv); }
