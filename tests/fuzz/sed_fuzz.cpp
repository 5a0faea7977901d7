// Fuzz target: the sed script parser, and the parsed script run over a few
// records. The input is the script, a NUL, then the records. Works only in a
// fresh folder of its own ("w" files land there); scripts that run commands
// ("e", "s///e") are parsed but not run. A script may ask for exponential
// growth ("GGGGh" over many records): the run is stopped through the
// interrupt flag once a space passes 4 MiB or 500 ms pass, a cost the script
// asks for, not a fault.
#include <stdio.h>
#include <string.h>

#include <string>

#include "applets/sed.h"
#include "fuzz_support.h"
#include "runtime/core/arena.h"

namespace {

volatile int g_intr;
// One state for the whole process, so that the watchdog never reads a gone one.
morvek_sed_state_t g_st;

bool grown() { return g_st.ps.size() > (4u << 20) || g_st.hs.size() > (4u << 20); }

bool runs_commands(const morvek_sed_cmd_t *c) {
  for (; c; c = c->next) {
    if (c->kind == MORVEK_SED_E || (c->kind == MORVEK_SED_S && c->eval)) return true;
    if (runs_commands(c->first_child)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::watchdog s_dog(&g_intr, grown);
  const std::string &dir = fuzz::work_dir();
  const char *p = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(p, 0, size));
  std::string script(p, nul ? static_cast<size_t>(nul - p) : size);
  std::string text = nul ? std::string(nul + 1, p + size) : std::string("one\ntwo\nthree\n");
  if (text.size() > 1024) text.resize(1024);
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_sed_cmd_t *program = nullptr;
  if (morvek_sed_parse(script.data(), script.size(), size & 1, arena, &program) == 0 && !runs_commands(program)) {
    FILE *in = fmemopen(text.data(), text.size(), "r");
    FILE *out = fopen("/dev/null", "w");
    if (in && out) {
      morvek_sed_state_t &st = g_st;
      st = morvek_sed_state_t{};
      st.arena = arena;
      st.program = program;
      st.autoprint = 1;
      st.file_count = 1;
      st.file_name = "-";
      st.in = in;
      st.out = out;
      morvek_intr_install(&g_intr);
      s_dog.arm(500);
      morvek_sed_run_input(&st);
      s_dog.disarm();
      morvek_intr_install(nullptr);
      free(st.linebuf);
      st.linebuf = nullptr;
      st.ps.clear();
      st.hs.clear();
      st.ps.shrink_to_fit();
      st.hs.shrink_to_fit();
    }
    if (in) fclose(in);
    if (out) fclose(out);
  }
  morvek_sed_release(program);
  morvek_arena_free(arena);
  fuzz::empty_dir(dir);
  return 0;
}
