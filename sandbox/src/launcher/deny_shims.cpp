/*
 * Keeps a directory of small stub files in the user's profile, driven by the host table's file
 * lists. Missing stubs are created and leftover ones removed by name, so repeated runs settle on
 * the same contents.
 */
#include "launcher/deny_shims.hpp"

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
    for (std::string_view name : host.stub_files) {
        // The lists have four fixed slots and POSIX fills two. An empty name would make join_path
        // return the directory itself.
        if (name.empty()) {
            continue;
        }
        std::string path = join_path(dir, name, host);
        // Existing stubs are never rewritten: their content and times stay as they are. The
        // check only saves work; creation itself never replaces or follows what it finds.
        if (platform::path_exists(path)) {
            continue;
        }
        if (auto written =
                platform::create_file_once(path, host.stub_content, host.stub_executable);
            !written) {
            // Stubs made before the failure stay, and the next run skips them and continues with
            // the missing ones.
            return fail(written.error());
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
