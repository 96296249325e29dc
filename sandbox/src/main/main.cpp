// The orvanesandbox program: its arguments handed to run_program.
#include "main/app.hpp"
#include "platform/entry.hpp"

int sbx::program_main(const std::vector<std::string>& arguments) {
    return run_program(arguments);
}
