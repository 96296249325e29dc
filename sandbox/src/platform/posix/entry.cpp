// POSIX side of platform/entry.hpp: the program's entry point.
#include "platform/entry.hpp"

#include "platform/console.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    sbx::platform::init_process();
    sbx::platform::init_console();
    return sbx::program_main(std::vector<std::string>(argv, argv + argc));
}
