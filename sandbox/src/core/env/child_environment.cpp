// The sandboxed command's environment, shaped by its network mode.
#include "core/env/child_environment.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/unicode.hpp"
#include "common/wtf8.hpp"

namespace sbx::core {

namespace {

// Lower-cased and trimmed before comparing, so " /DEV/NULL " matches too. The whole value has to
// be the path: one that merely contains it, such as "2>/dev/null", is left alone.
bool names_null_device(std::string_view value) {
    std::string v = ascii::to_lower(text::trim(value));
    return v == "/dev/null" || v == R"(\\\\dev\\\\null)";
}

std::string http_proxy_address(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

std::string socks_proxy_address(std::uint16_t port) {
    return "socks5://127.0.0.1:" + std::to_string(port);
}

// The loopback names plus every non-empty piece of the inherited list, once each,
// in byte order.
std::string bypass_list(std::optional<std::string_view> existing) {
    std::set<std::string, std::less<>> names{"localhost", "127.0.0.1", "::1"};
    if (existing) {
        std::string_view rest = *existing;
        for (;;) {
            size_t comma = rest.find(',');
            std::string_view piece = text::trim(rest.substr(0, comma));
            if (!piece.empty()) {
                names.emplace(piece);
            }
            // The last piece has no comma after it. Leaving here matters: npos + 1 wraps to 0, so
            // remove_prefix would remove nothing and the loop would never end.
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    std::string out;
    for (const std::string& n : names) {
        if (!out.empty()) {
            out += ',';
        }
        out += n;
    }
    return out;
}

// The next code point of a name as Windows compares it: a BMP character whose upper case
// is one character becomes that character; others (beyond the BMP, or whose upper case
// is longer, as for U+00DF) stay as they are, as in the system's one-unit table.
char32_t upper_unit(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return static_cast<unsigned char>(ascii::to_upper(static_cast<char>(b)));
    }
    const std::size_t start = i;
    const char32_t c = text::decode_wtf8(s, i);
    if (c == text::kInvalidByte || c > 0xFFFF) {
        // A malformed byte maps above the last code point, 0x10FFFF: byte 0xFF becomes 0x1100FF.
        // Names that differ only in such bytes therefore stay different variables, where a bare
        // kInvalidByte would make them equal.
        return c == text::kInvalidByte ? 0x110000 + b : c;
    }
    const std::string upper = text::to_upper(s.substr(start, i - start));
    std::size_t j = 0;
    const char32_t u = text::decode_wtf8(upper, j);
    // j reaches the end only when the upper case is a single character. U+00DF gives "SS", so j
    // stops at 1 of 2 and the original character is returned.
    return j == upper.size() && u <= 0xFFFF ? u : c;
}

}  // namespace

// The map treats two names as one when neither sorts before the other, so this must stay a strict
// order. The two indexes move separately because characters that compare equal can differ in byte
// length.
bool EnvNameOrder::operator()(std::string_view a, std::string_view b) const {
    if (!ignore_case) {
        return a < b;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const char32_t x = upper_unit(a, i);
        const char32_t y = upper_unit(b, j);
        if (x != y) {
            return x < y;
        }
    }
    // Here the names agree as far as the shorter one goes, and the shorter sorts first. "PATH" and
    // "Path" both run out together, giving false in either direction, which makes them one key.
    return i == a.size() && j < b.size();
}

ChildEnvironment parse_environment_entries(const std::vector<std::string>& entries,
                                           const EnvConventions& conv) {
    ChildEnvironment env = empty_environment(conv);
    for (const std::string& entry : entries) {
        // Later "=" signs belong to the value: "A=b=c" is A with "b=c", and "A=" is A with an
        // empty value.
        size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
        if (eq == std::string::npos) {
            continue;
        }
        if (conv.names_ignore_case) {
            env.try_emplace(entry.substr(0, eq), entry.substr(eq + 1));
        } else {
            env.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    return env;
}

void set(ChildEnvironment& env, std::string_view name, std::string_view value) {
    auto it = env.find(name);
    if (it == env.end()) {
        env.emplace(std::string(name), std::string(value));
    } else {
        it->second.assign(value);
    }
}

// A variable that exists with an empty value counts as present, so an inherited "PAGER=" is not
// replaced by the default.
void set_if_absent(ChildEnvironment& env, std::string_view name, std::string_view value) {
    if (env.find(name) == env.end()) {
        env.emplace(std::string(name), std::string(value));
    }
}

void apply_common_adjustments(ChildEnvironment& env, const EnvConventions& conv) {
    if (conv.translate_null_device) {
        // Only values change during the walk. The names are the map's keys, so its order and the
        // iterators hold.
        for (auto& [name, value] : env) {
            if (names_null_device(value)) {
                value = "NUL";
            }
        }
    }
    set_if_absent(env, "GIT_PAGER", conv.pager);
    set_if_absent(env, "PAGER", conv.pager);
    set_if_absent(env, "LESS", "");
}

void apply_deny_variables(ChildEnvironment& env, const EnvConventions& conv,
                          std::uint16_t dead_port) {
    const std::string dead = http_proxy_address(dead_port);
    set(env, "SBX_NONET_ACTIVE", "1");
    set_if_absent(env, "HTTP_PROXY", dead);
    set_if_absent(env, "HTTPS_PROXY", dead);
    set_if_absent(env, "ALL_PROXY", dead);
    // Keeps loopback requests away from the dead proxy; a tool that honours the variables above
    // would otherwise send those to the dead port as well.
    set_if_absent(env, "NO_PROXY", "localhost,127.0.0.1,::1");
    set_if_absent(env, "PIP_NO_INDEX", "1");
    set_if_absent(env, "PIP_DISABLE_PIP_VERSION_CHECK", "1");
    set_if_absent(env, "NPM_CONFIG_OFFLINE", "true");
    set_if_absent(env, "CARGO_NET_OFFLINE", "true");
    set_if_absent(env, "GIT_HTTP_PROXY", dead);
    set_if_absent(env, "GIT_HTTPS_PROXY", dead);
    // Git runs this command in place of ssh, so an ssh remote fails immediately instead of waiting
    // for a connection.
    set_if_absent(env, "GIT_SSH_COMMAND", conv.git_ssh_command);
    set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "");
}

EnvPairs proxy_environment(const ProxyPorts& ports,
                           std::optional<std::string_view> existing_no_proxy) {
    EnvPairs pairs;
    const std::string http = http_proxy_address(ports.http_port);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                             "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
        pairs.emplace_back(name, http);
    }
    // Port 0 means there is no SOCKS5 listener, so these four names are left out of both the pairs
    // and the restore script.
    if (ports.socks_port != 0) {
        const std::string socks = socks_proxy_address(ports.socks_port);
        for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
            pairs.emplace_back(name, socks);
        }
    }
    // Tools that read ALL_PROXY as a SOCKS setting still speak HTTP CONNECT to this port.
    pairs.emplace_back("ALL_PROXY", http);
    pairs.emplace_back("all_proxy", http);
    const std::string bypass = bypass_list(existing_no_proxy);
    pairs.emplace_back("NO_PROXY", bypass);
    pairs.emplace_back("no_proxy", bypass);
    // Generated from the finished list and appended afterwards, so the script exports every pair
    // before it but not itself. A variable added below this line would be missing from the script.
    std::string script = env_restore_script(pairs);
    pairs.emplace_back(std::string(kRestoreVariable), std::move(script));
    return pairs;
}

std::string env_restore_script(const EnvPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) {
            out += "; ";
        }
        // "builtin" makes bash use its own export even if a function of that name exists. The name
        // goes in unquoted, so callers must pass valid shell identifiers; only the value is
        // escaped.
        out += "builtin export ";
        out += name;
        out += "='";
        for (char c : value) {
            if (c == '\'') {
                // Nothing can be escaped inside single quotes, so the quote is closed, an escaped
                // one written and the quoting reopened: it's becomes 'it'\''s'.
                out += R"('\'')";
            } else {
                out += c;
            }
        }
        out += '\'';
    }
    return out;
}

Result<void> apply_proxy_variables(ChildEnvironment& env, const std::optional<ProxyPorts>& ports,
                                   const EnvConventions& conv) {
    if (!ports) {
        return fail("Proxy ports missing for network policy");
    }
    // A view into the map's own string, valid only until that entry is written. Since bypass_list
    // drops duplicates, feeding its earlier output back in gives the same list again.
    std::optional<std::string_view> no_proxy;
    if (auto it = env.find("NO_PROXY"); it != env.end()) {
        no_proxy = it->second;
    }
    // Built before writing: the bypass list reads the inherited NO_PROXY.
    EnvPairs pairs = proxy_environment(*ports, no_proxy);
    // Where names ignore case, HTTP_PROXY and http_proxy reach the same entry. Both spellings
    // carry the same value, so the second write changes nothing; keep such pairs equal.
    for (const auto& [name, value] : pairs) {
        set(env, name, value);
    }
    set_if_absent(env, "GIT_SSH_COMMAND", conv.git_ssh_command);
    set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
    return {};
}

}  // namespace sbx::core
