// The program that stands in for ssh.exe and scp.exe in the deny shim folder.
#pragma once

#include <string_view>

namespace sbx::platform {

// Windows: the bytes of a console program built with this one (sandbox/stub) that ends with
// exit code 1 and writes nothing. POSIX: empty, the shell stubs there are found by name.
std::string_view deny_stub_program();

}  // namespace sbx::platform
