// The morvek executable: the agent and the toolkit's applets in one file.
#include "cli/entry.h"

int main(int argc, char **argv) { return morvek_cli_main(argc, argv); }
