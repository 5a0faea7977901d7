// Process signal handling: Ctrl-C and SIGTERM only raise integers that long
// loops poll, a broken pipe is ignored, and a crash writes a short report to
// stderr before dying by the signal. Handlers never run complex code.
#pragma once

// 0 none, 1 interrupt requested, 2 a further interrupt while escalation is on.
// morvek_sig_install makes it the calling (main) thread's interrupt flag.
extern volatile int morvek_sig_interrupt_level;
// Set by the REPL while another Ctrl-C should mean more than the first.
extern volatile int morvek_sig_escalate;
// Set by SIGTERM; read by serve and the REPL.
extern volatile int morvek_sig_terminate_requested;

// Installs every handler below, once, from the main thread: records that
// thread as the main thread and installs morvek_sig_interrupt_level as its
// interrupt flag; SIGPIPE ignored; SIGINT and SIGTERM without SA_RESTART (so
// blocking calls return EINTR); SIGSEGV, SIGABRT, SIGILL, SIGBUS and SIGFPE
// to the crash report. 0, or a negated errno when a handler cannot be set.
int morvek_sig_install(void);

// SIGINT: the calling thread's interrupt flag to 1 (when installed), then the
// interrupt level to 2 when morvek_sig_escalate is set, else 1.
void morvek_sig_on_int(int sig);
// SIGTERM: the terminate request, the calling thread's flag and the level to 1.
void morvek_sig_on_term(int sig);
// Crash report: "[morvek] faulting pc: 0x...", "[morvek] fatal signal",
// "[morvek] backtrace:" and the frames, written straight to descriptor 2; then
// the signal's default action (the process dies by the signal).
void morvek_sig_on_fatal(int sig, void *info, void *ucontext);
// The return addresses of the calling stack, the caller's own first; at most
// max. Safe in a crash handler with nothing loaded beforehand: it calls the
// unwinder the program is linked with, where backtrace() opens a library
// (and allocates) on its first call, a cost every start would pay to
// prepare. Returns the count.
int morvek_sig_backtrace(void **frames, int max);

// Sets the calling thread's interrupt flag and, when the main thread is
// known, sends it SIGINT so that its blocking calls return.
void morvek_sig_interrupt_main(void);
// Stores the active session pointer (nothing reads it back).
void morvek_sig_set_session(void *session);

// A step run by the crash handler before its report, e.g. to take the
// terminal out of raw mode. It runs inside a signal handler, so it must be
// async-signal-safe (direct write/tcsetattr only, no allocation, no locks).
// One slot; NULL clears it. Returns the step it replaces.
typedef void (*morvek_sig_restore_fn)(void);
morvek_sig_restore_fn morvek_sig_set_crash_restore(morvek_sig_restore_fn fn);
