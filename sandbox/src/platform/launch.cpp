// The parts of launch.hpp that are the same on every host.
#include "platform/launch.hpp"

namespace sbx::platform {

// Bytes that arrive after the line feed in the same read are dropped, so a later call does not
// return them.
Result<std::string> PipeReader::read_line(std::size_t max_bytes) {
    std::string line;
    char buf[8192];
    while (line.size() < max_bytes) {
        auto got = read_some(buf);
        if (!got) {
            return fail(std::move(got).error());
        }
        if (*got == 0) {
            break;
        }
        std::string_view chunk(buf, *got);
        if (std::size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
            line.append(chunk.substr(0, lf + 1));
            break;
        }
        line.append(chunk);
    }
    // The last chunk can overshoot: with max_bytes 100, a single 150-byte read without a line feed
    // is cut to 100.
    if (line.size() > max_bytes) {
        line.resize(max_bytes);
    }
    return line;
}

}  // namespace sbx::platform
