// What tests ask of the system beyond the product's own needs: setting variables for the
// processes they start, seeing a process gone, holding a file as another program would,
// running out of descriptors. One interface with a side per host, as the rest of this layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace sbx::platform {

// Sets or removes a variable of this process's environment, which processes started later
// inherit. Windows: the value is WTF-8, so that a test can give an unpaired surrogate. Not safe
// while other threads read the environment.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// True once the process has ended, waiting at most `wait`: Windows, its handle is signalled
// (or no process has the identifier); POSIX, no process has the identifier, so it has also
// been reaped.
bool process_ended(std::uint32_t pid, std::chrono::milliseconds wait);

// How this process holds a file open.
struct OpenFlags {
    bool inherited;  // passes to the processes it starts
    bool appends;    // the system puts every write at the end
};

// POSIX: the flags of this process's descriptor open on the path (found through
// /proc/self/fd); none when no descriptor names it. Windows: none.
std::optional<OpenFlags> open_flags(const std::string& path);

// Windows: the text of the one application manifest the executable carries (resource 1 of
// RT_MANIFEST, the one process creation reads); an error when it cannot be loaded or carries
// another number of manifests. POSIX: an error, executables carry none.
Result<std::string> application_manifest(const std::string& executable);

// Something held until the object is destroyed.
class Hold {
  public:
    virtual ~Hold() = default;
};

// Opens the file for reading as another program (a host, a scanner) may: Windows, sharing
// read and write, and delete too when share_delete; POSIX, plainly (an open file never stands
// in the way there). None when the file cannot be opened.
std::unique_ptr<Hold> hold_file(const std::string& path, bool share_delete);

// POSIX: lowers the soft limit on open descriptors to a few above those open and takes the
// rest, so that the next open fails with EMFILE; the descriptors and the limit come back on
// destruction. Windows: none, since its handles have no per-process limit to reach.
std::unique_ptr<Hold> take_all_descriptors();

}  // namespace sbx::platform
