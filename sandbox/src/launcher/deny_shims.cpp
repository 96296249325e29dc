// The ssh and scp deny shims put in place in the user's profile.
#include "launcher/deny_shims.hpp"

#include "platform/deny_stub.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs.hpp"
#include "platform/profile.hpp"

namespace sbx::launcher {

std::string join_path(const std::string& dir, std::string_view name, const HostConventions& host) {
    std::string out = dir;
    // A forward slash counts on both hosts. "/home" and "ssh" give "/home/ssh", "/" and "ssh" give
    // "/ssh", and an empty directory gives the bare name.
    if (!out.empty() && out.back() != host.dir_separator && out.back() != '/') {
        out += host.dir_separator;
    }
    out += name;
    return out;
}

Result<std::string> ensure_deny_shims_in(const std::string& profile, const HostConventions& host) {
    std::string dir = join_path(profile, kShimDirName, host);
    if (auto made = platform::create_private_directory(dir); !made) {
        return fail(made.error());
    }
    // Existing stubs are never rewritten: their content and times stay as they are. The
    // check only saves work; creation itself never replaces or follows what it finds.
    auto ensure = [&](std::string_view name, std::string_view content) -> Result<void> {
        std::string path = join_path(dir, name, host);
        if (name.empty() || platform::path_exists(path)) {
            return {};
        }
        return platform::create_file_once(path, content, host.stub_executable);
    };
    for (std::string_view name : host.stub_files) {
        if (auto made = ensure(name, host.stub_content); !made) {
            return fail(made.error());
        }
    }
    // Only a Windows build carries the program (the table of a host can be used elsewhere).
    const std::string_view program = platform::deny_stub_program();
    for (std::string_view name : host.program_stubs) {
        if (auto made = ensure(program.empty() ? std::string_view() : name, program); !made) {
            return fail(made.error());
        }
    }
    return dir;
}

Result<std::string> ensure_deny_shims(const HostConventions& host) {
    std::optional<std::string> profile = platform::profile_directory();
    if (!profile) {
        return fail("no home dir");
    }
    return ensure_deny_shims_in(*profile, host);
}

void remove_stale_tool_shims(const std::string& dir, const HostConventions& host) {
    for (std::string_view name : host.stale_files) {
        if (name.empty()) {
            continue;
        }
        std::string path = join_path(dir, name, host);
        if (platform::path_exists(path)) {
            (void)platform::remove_file(path);
        }
    }
}

}  // namespace sbx::launcher
