// The stage of a kernel-confined run: the run's first process inside new user, network and
// PID namespaces, and what passes between it and the run over their control socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_namespace.hpp"
#include "platform/posix/fd.hpp"

namespace sbx::platform::posix {

class PosixStage final : public NamespaceStage {
  public:
    PosixStage(pid_t pid, Fd control, Fd socks, Fd http)
        : pid_(pid),
          control_(std::move(control)),
          socks_(std::move(socks)),
          http_(std::move(http)) {}
    PosixStage(const PosixStage&) = delete;
    PosixStage& operator=(const PosixStage&) = delete;
    ~PosixStage() override;

    int socks_listener() const override { return socks_.get(); }
    int http_listener() const override { return http_.get(); }
    void close_listeners() override {
        socks_.reset();
        http_.reset();
    }
    void adopt_listeners(Fd socks, Fd http) {
        socks_ = std::move(socks);
        http_ = std::move(http);
    }

    pid_t pid() const { return pid_; }
    int control() const { return control_.get(); }
    // The caller waits for the stage from now on.
    void release() { pid_ = -1; }

  private:
    pid_t pid_;
    Fd control_;
    Fd socks_;
    Fd http_;
};

// What the run sends the stage: where and how to start the command.
struct StageLaunch {
    std::string working_directory;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
};

// The stage's answer once it has tried: step -1 when the command runs; else 2 (the spawn) and
// posix_spawnp's errno, or EPIPE when the stage is gone.
struct StageStarted {
    std::int32_t step = -1;
    std::int32_t error = 0;
};

std::string encode_stage_launch(const StageLaunch& launch);
// The launch in a message's body (what follows its length); nullopt unless it is exactly one.
std::optional<StageLaunch> decode_stage_launch(std::string_view body);

// All of it over the stage's control socket, retrying interrupted and partial calls; false on
// an error or the end of the stream (a closed peer is an error, not SIGPIPE).
bool write_all(int fd, const void* data, std::size_t size);
bool read_exact(int fd, void* data, std::size_t size);

// The stage's side, in the cloned child, once its namespaces are ready: reads the launch,
// starts the command as an environment-only run does (posix_spawnp: default signal actions,
// nothing blocked, only the standard descriptors), answers with StageStarted, then reaps
// every process that ends in the namespace until the command has, and exits with the
// command's status (128 + the signal number for a command ended by a signal). Leaving ends
// the namespace's other processes: the kernel kills them when its init exits. Interrupts
// sent to the stage are sent on to the command.
[[noreturn]] void serve_stage(int control);

}  // namespace sbx::platform::posix
