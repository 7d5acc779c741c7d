// The process's interrupt facility: Ctrl-C (SIGINT), SIGTERM, a terminal
// hang-up (SIGHUP) and Ctrl-\ (SIGQUIT) become an `Interrupted` exception at
// the next safe point instead of killing the process, so every RAII clean-up
// runs (scratch folders removed, locks released, children stopped). A signal
// that was ignored when the process started (a background job of a script
// runs with SIGINT ignored) stays ignored.
//
// A program that wants this calls install_interrupt_handlers() once at start.
// The handler only sets a flag and writes one byte to a self-pipe; the
// process runner (common/process.hpp) watches that pipe while a child runs,
// kills the child's whole process group, reaps it and throws `Interrupted`.
// Long loops call check_interrupt() between steps. The handler resets itself
// to the default action after the first signal, so a second Ctrl-C ends a
// process whose clean-up hangs.
//
// `Interrupted` deliberately does not derive from std::exception: handlers
// that catch ordinary errors (`catch (const std::exception&)`) never see it,
// so it is never recorded as a failure or converted into another error. A
// command that ends on Ctrl-C with status 0 catches it by name.
//
// Threads: the flag is an atomic and may be read from any thread; the
// handler is process-wide. Nothing here allocates in the signal handler.
// Errors: install_interrupt_handlers() throws common::OSError when the pipe
// cannot be made.
#pragma once

namespace trevik::common {

// Thrown at a safe point after one of those signals arrived (or after
// request_interrupt()). Not a std::exception.
struct Interrupted {
  int signal_number = 0;
  // The conventional exit status of a process ended by that signal (130 for SIGINT).
  int exit_status() const noexcept { return 128 + signal_number; }
};

// Installs the handlers of SIGINT, SIGTERM, SIGHUP and SIGQUIT (again, after
// a signal reset them), leaving alone each one that was ignored at the first
// call, and creates the self-pipe on first use. The first call also starts
// the thread that receives those signals and blocks them in the calling
// thread, so threads it starts afterwards never run the handler: call it
// before starting threads. Children started through common/process.hpp
// begin with no signal blocked.
void install_interrupt_handlers();

// True once a signal (or request_interrupt) has arrived and not been cleared.
bool interrupt_requested() noexcept;

// Throws Interrupted when interrupt_requested().
void check_interrupt();

// What the signal handler does, callable from ordinary code too
// (async-signal-safe): sets the flag and wakes the self-pipe.
void request_interrupt(int signal_number) noexcept;

// Clears the flag and drains the pipe (for a caller that handled the
// interrupt and carries on, and for tests).
void clear_interrupt() noexcept;

// Read end of the self-pipe, readable while an interrupt is pending; -1 when
// install_interrupt_handlers() was never called. For poll(2) loops.
int interrupt_fd() noexcept;

// Ends the process after an orderly stop on `signal_number`: exit() runs
// the exit hooks, and then the process dies by that signal, as it would
// have without a handler, so that its parent sees what ended it (a shell
// stops a loop of commands on Ctrl-C only when the command died by
// SIGINT) and the shell's status is still 128 + the signal. SIGQUIT, whose
// default action dumps core, ends with exit status 131 instead.
[[noreturn]] void exit_by_signal(int signal_number);

}  // namespace trevik::common
