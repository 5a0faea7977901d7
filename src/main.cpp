// The morvek executable: the agent and the toolkit's applets in one file.
#include <stdio.h>
#include <stdlib.h>

#include <cxxabi.h>
#include <exception>
#include <typeinfo>

#include "cli/entry.h"

int main(int argc, char **argv) { return morvek_cli_main(argc, argv); }

// What an exception nobody caught prints before the abort (the crash report
// follows from SIGABRT). This takes the place of the C++ runtime's own
// handler, which names the type through the runtime's demangler: that
// demangler's tables are pointer tables the loader relocates in every
// process, applets included. The type is named as the compiler spells it.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static bool s_terminating = false;
  if (s_terminating) {
    fputs("terminate called recursively\n", stderr);
    abort();
  }
  s_terminating = true;
  if (const std::type_info *t = abi::__cxa_current_exception_type()) {
    fprintf(stderr, "terminate called after throwing an instance of '%s'\n", t->name());
    try {
      throw;
    } catch (const std::exception &e) {
      fprintf(stderr, "  what():  %s\n", e.what());
    } catch (...) {
    }
  } else {
    fputs("terminate called without an active exception\n", stderr);
  }
  abort();
}
}  // namespace __gnu_cxx
