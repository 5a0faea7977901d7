// The program's one word table (cli/word_table.cpp).
#pragma once

// Installs the word table into the words area; idempotent and cheap, so every
// entry into the command line (main, the option parser, the dispatcher) may
// call it first.
void morvek_cli_words_install(void);
