// Entering a fresh network namespace from a forked child, before it execs.
#pragma once

#include <string>

namespace sbx::platform::posix {

// Prepared before fork: the child may only make async-signal-safe calls.
struct NamespacePlan {
    bool privileged = false;  // root: a network namespace alone; else a user namespace too
    std::string uid_map;      // "{uid} {uid} 1": our own ids and no others
    std::string gid_map;
};

NamespacePlan plan_namespace();

// In the forked child: unshare(2) the network (and, unprivileged, a user namespace with our
// ids mapped), then bring loopback up. 0, or the errno of the step that failed.
int enter_network_namespace(const NamespacePlan& plan);

}  // namespace sbx::platform::posix
