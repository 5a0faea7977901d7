// The program's allocator for thrown C++ exceptions (it replaces the C++
// runtime's in builds without sanitizers, see eh_alloc.cpp).
#pragma once

// 1 when this allocator serves the process's exceptions, else 0.
int morvek_eh_own_allocator(void);
// How many thrown exceptions the reserve holds now.
int morvek_eh_reserve_in_use(void);
// For tests: the next `n` allocations come from the reserve, as when malloc fails.
void morvek_eh_reserve_next(int n);
