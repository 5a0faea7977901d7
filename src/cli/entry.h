// Program entry: everything main does, so tests can drive it in-process.
#pragma once

int morvek_cli_main(int argc, char **argv);
