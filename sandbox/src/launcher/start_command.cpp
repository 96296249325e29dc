#include "launcher/start_command.hpp"

#include "core/env/command_line.hpp"

namespace sbx::launcher {

Result<void> prepare_command(platform::ChildLaunch& launch, const std::vector<std::string>& words) {
    launch.words = words;
    launch.command_line = net::build_command_line(words);
    launch.application.clear();
    // Only a name ending in .bat or .cmd can be one: a name without an extension gets ".exe".
    if (words.empty() || !net::is_batch_file(words.front())) {
        return {};
    }
    std::optional<std::string> script = platform::program_file(words.front());
    if (!script || !net::is_batch_file(*script)) {
        // Nothing to start: CreateProcessW reports it as it would.
        return {};
    }
    const std::string interpreter = platform::command_interpreter();
    Result<std::string> line = net::build_batch_command_line(
        interpreter, *script, std::vector<std::string>(words.begin() + 1, words.end()));
    if (!line) {
        return fail(std::move(line).error());
    }
    launch.command_line = std::move(*line);
    launch.application = interpreter;
    return {};
}

}  // namespace sbx::launcher
