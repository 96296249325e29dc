// The child's command search: the shim folder first on PATH.
#include "launcher/search_path.hpp"

#include <vector>

namespace sbx::launcher {

namespace {

// Changes only a to z and keeps other bytes as they are, so the result has the same length and no
// locale plays a part. It serves comparisons alone; the values written to the environment keep
// their own case.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace

void prepend_search_path(core::ChildEnvironment& env, std::string_view dir,
                         const std::optional<std::string>& own_path, const HostConventions& host) {
    std::string previous;
    if (auto it = env.find("PATH"); it != env.end()) {
        previous = it->second;
    } else if (own_path) {
        previous = *own_path;
    }
    // Without a separator, find gives npos and the whole value counts as the first entry.
    std::string_view first =
        std::string_view(previous).substr(0, previous.find(host.path_separator));
    bool already_first =
        host.path_ignores_ascii_case ? ascii_upper(first) == ascii_upper(dir) : first == dir;
    // Keeps repeated calls from stacking the directory. Only the first place counts: with "/s" as
    // the directory, "/a:/s" still becomes "/s:/a:/s".
    if (already_first) {
        return;
    }
    std::string value(dir);
    // An empty search path gets no separator, because POSIX reads an empty PATH entry as the
    // current directory.
    if (!previous.empty()) {
        value += host.path_separator;
        value += previous;
    }
    core::set(env, "PATH", value);
}

void promote_batch_extensions(core::ChildEnvironment& env,
                              const std::optional<std::string>& own_pathext) {
    std::string previous = ".COM;.EXE;.BAT;.CMD";
    if (auto it = env.find("PATHEXT"); it != env.end()) {
        previous = it->second;
    } else if (own_pathext) {
        previous = *own_pathext;
    }
    // These views point into previous, which must stay unchanged until value is built.
    std::optional<std::string_view> bat;
    std::optional<std::string_view> cmd;
    std::vector<std::string_view> rest;
    std::string_view list = previous;
    // For ".COM;.bat;;.CMD;.BAT" the loop keeps ".bat" and ".CMD", puts ".COM" in rest, and the
    // result is ".bat;.CMD;.COM".
    for (;;) {
        size_t semi = list.find(';');
        std::string_view piece = list.substr(0, semi);
        if (!piece.empty()) {
            std::string upper = ascii_upper(piece);
            if (upper == ".BAT") {
                if (!bat) {
                    bat = piece;
                }
            } else if (upper == ".CMD") {
                if (!cmd) {
                    cmd = piece;
                }
            } else {
                rest.push_back(piece);
            }
        }
        if (semi == std::string_view::npos) {
            break;
        }
        list.remove_prefix(semi + 1);
    }
    std::string value;
    auto add = [&](std::string_view piece) {
        if (!value.empty()) {
            value += ';';
        }
        value += piece;
    };
    // An extension that the list lacks is not added: ".COM;.EXE" stays as it is.
    if (bat) {
        add(*bat);
    }
    if (cmd) {
        add(*cmd);
    }
    for (std::string_view piece : rest) {
        add(piece);
    }
    core::set(env, "PATHEXT", value);
}

}  // namespace sbx::launcher
