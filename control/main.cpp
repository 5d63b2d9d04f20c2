// quorvel-control: the control plane of Quorvel networks.
#include "control/cli/control_main.hpp"

int main(int argc, char** argv) { return quorvel::control::control_process_main(argc, argv); }
