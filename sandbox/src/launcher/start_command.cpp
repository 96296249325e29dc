// The program and command line that start the command words.
#include "launcher/start_command.hpp"

#include "core/env/command_line.hpp"
#include "platform/host.hpp"

namespace sbx::launcher {

Result<void> prepare_command(platform::ChildLaunch& launch, const std::vector<std::string>& words) {
    launch.words = words;
    launch.command_line = core::build_command_line(words);
    launch.application.clear();
    if (!platform::kHostWindows || words.empty()) {
        return {};
    }
    // CreateProcessW takes a program path relative to the caller's folder, not to the new
    // process's working directory; POSIX finds it in the working directory. The joined path
    // is passed as the application name, so that the command still sees its first word as
    // given.
    const std::optional<std::string> joined =
        core::program_in_directory(words.front(), launch.working_directory);
    const std::string& program = joined ? *joined : words.front();
    // Only a name ending in .bat or .cmd can be one: a name without an extension gets ".exe".
    if (!core::is_batch_file(program)) {
        if (joined) {
            // A file that is not there keeps the name, for CreateProcessW to report.
            launch.application = platform::program_file(program).value_or(program);
        }
        return {};
    }
    std::optional<std::string> script = platform::program_file(program);
    if (!script || !core::is_batch_file(*script)) {
        // Left to CreateProcessW, a batch file it finds where we did not look would run
        // through cmd.exe with a line quoted for the C runtime: the guard fails closed.
        return fail("cannot locate batch file " + words.front() +
                    " as CreateProcessW would find it: cmd.exe would read its arguments "
                    "unguarded");
    }
    const std::string interpreter = platform::command_interpreter();
    Result<std::string> line = core::build_batch_command_line(
        interpreter, *script, std::vector<std::string>(words.begin() + 1, words.end()));
    if (!line) {
        return fail(std::move(line).error());
    }
    launch.command_line = std::move(*line);
    launch.application = interpreter;
    return {};
}

}  // namespace sbx::launcher
