// Placement of the few globals every short run writes.
#pragma once

// Zero-initialised globals that every run touches (signals, the word table,
// the applet state, the services): the release link gathers them on one page
// of the program's zeroed data instead of one page each over a megabyte of
// it, so a short applet run faults in one page, not eight. Only zero
// initialisers are allowed in this section (the compiler checks).
#define MORVEK_STARTUP_BSS __attribute__((section(".bss.morvek_startup")))
