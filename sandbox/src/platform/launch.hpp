// Starting processes: the sandboxed command (waited for) and helper processes of our own
// (the proxy), whose output the parent reads and which it terminates.
//
// Nothing of the launcher is inherited by accident: every handle and descriptor we create is
// non-inheritable, and a started process receives only the standard handles named for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/network_namespace.hpp"

namespace sbx::platform {

// The own process's environment as "NAME=VALUE" entries, in the OS's order. Windows: from
// the environment block, as WTF-8 (unpaired surrogates survive). POSIX: bytes as they are.
std::vector<std::string> own_environment();

// What the sandboxed command is started with. The launcher fills every field; each host
// takes what its process creation uses.
struct ChildLaunch {
    std::vector<std::string> words;        // POSIX: the argument vector, found by own PATH
    std::string command_line;              // Windows: the quoted command line
    std::string application;               // Windows: the program file; empty: from the line
    std::vector<std::string> environment;  // POSIX: "NAME=VALUE" entries
    std::u16string environment_block;      // Windows: the block, final NUL included
    std::string working_directory;
    // POSIX: the network namespace the command starts in (none: ours). Windows: unused.
    NetworkIsolation isolation;
};

struct LaunchError {
    std::string message;  // "CreateProcessW failed: 2", "GetStdHandle failed: 6", ...
    std::string detail;   // a longer account for the debug note; empty when there is none
};

// From now on an interrupt no longer ends this process: it reaches the command that
// run_child runs, and the run ends when the command does, with its status. POSIX: SIGINT,
// SIGTERM and SIGHUP sent to us are sent on to the command (one that comes before the
// command runs is sent as soon as it does); those the terminal sends to its whole
// foreground group reach the command by themselves. Windows: Ctrl+C and Ctrl+Break, which
// the console delivers to the command itself, are ignored here; one that comes before the
// command exists is sent to the console's processes as soon as it does. When the console
// closes or the session ends, the command is given a moment to end (and then ended), and
// run_child returns, so that the run is finished within the few seconds the system grants;
// when that comes before the command exists, the command is not started.
void hold_interrupts_for_child();

// Starts the command with the launcher's standard handles, waits without a time limit and
// returns its exit status: Windows' 32-bit exit code taken as signed; POSIX the exit code,
// or 128 + the signal number. POSIX: the command starts with every signal at its default
// action and none blocked, whatever this process inherited.
Result<std::int32_t, LaunchError> run_child(const ChildLaunch& launch);

// Windows: the file that CreateProcessW, given no application name, starts for this first
// word of a command line: a name with a directory part taken as it stands, others searched
// as it searches (our own folder, the current folder, the system folders, our PATH), ".exe"
// added to a name without an extension. None when there is no such file. POSIX: none.
std::optional<std::string> program_file(const std::string& first_word);

// Windows: cmd.exe in the system folder (never one found by PATH). POSIX: empty.
std::string command_interpreter();

// The path of the running program's executable; the system's error text on failure.
Result<std::string> own_executable_path();

// A started helper process. terminate() ends it with exit code 1 (POSIX: SIGKILL, then
// reaped); a process that has already ended counts as terminated. wait_for_exit() waits for
// it to end by itself until `until` (POSIX: and reaps it); whether it did. Destroying the
// object closes the parent's handle without ending the process.
class HelperProcess {
  public:
    virtual ~HelperProcess() = default;
    virtual void terminate() = 0;
    virtual bool wait_for_exit(std::chrono::steady_clock::time_point until) = 0;
};

// The read end of a helper's standard output.
class PipeReader {
  public:
    virtual ~PipeReader() = default;
    // Bytes up to and including the first line feed, or to the end of the stream, at most
    // max_bytes. The system's error text on failure.
    Result<std::string> read_line(std::size_t max_bytes);

  protected:
    // What one read of the pipe gives, at most buffer.size() bytes; 0 at the end of the
    // stream (the writer is gone). Interrupted reads are retried.
    virtual Result<std::size_t> read_some(std::span<char> buffer) = 0;
};

struct HelperSpawn {
    std::string executable;
    std::vector<std::string> arguments;    // POSIX: after argv[0] (which is the executable)
    std::string command_line;              // Windows: the whole quoted command line
    std::vector<std::string> environment;  // POSIX: "NAME=VALUE" entries
    std::u16string environment_block;      // Windows: the block, final NUL included
    bool inherit_stderr = false;           // else the null device
    // Written whole to the helper's standard input through a pipe, which is then closed;
    // when empty, standard input is the null device.
    std::string standard_input;
    // Ends the helper when this process dies without terminating it (a job object that kills
    // on close; the parent-death signal).
    bool die_with_parent = true;
    // POSIX: descriptors the helper receives as 3, 4, ... in this order (the proxy's
    // listeners made in a command's namespace). Windows: unused.
    std::vector<int> passed_descriptors;
};

struct Helper {
    std::unique_ptr<HelperProcess> process;
    std::unique_ptr<PipeReader> output;  // absent when the system gave no pipe
};

Result<Helper> spawn_helper(const HelperSpawn& spawn);

// True when the system can start a process with this command line: POSIX, no argument
// over the kernel's limit for one string (128 KiB) and the arguments with our environment
// within a quarter of ARG_MAX; Windows, at most 32766 UTF-16 units.
bool fits_command_line(const HelperSpawn& spawn);

// Standard input to its end, at most max_bytes; the system's error text on failure, or
// "larger than {max_bytes} bytes".
Result<std::string> read_standard_input(std::size_t max_bytes);

}  // namespace sbx::platform
