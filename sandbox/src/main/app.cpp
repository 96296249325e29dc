#include "main/app.hpp"

#include "platform/console.hpp"

namespace sbx {

int run_program(const std::vector<std::string>& args) {
    (void)args;
    platform::write_stderr("Error: No command specified to execute\n");
    return 1;
}

}  // namespace sbx
