#include "main/app.hpp"
#include "platform/args.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
#else
int main(int argc, char** argv) {
#endif
    sbx::platform::init_process();
    sbx::platform::init_console();
    return sbx::run_program(sbx::platform::arguments_utf8(argc, argv));
}
