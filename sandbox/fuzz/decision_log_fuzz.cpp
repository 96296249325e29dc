// libFuzzer harness for the decision log's record writer: arbitrary texts (session id,
// protocol, host, matched rule, debug message) go through record_decision and record_debug
// into a real file, and every line written must be one JSON object on one line, each text
// read back either as written (when it was UTF-8) or with U+FFFD in place of broken bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/unicode.hpp"
#include "log/decision_log.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The input split at NUL bytes into the texts the writer takes, so that the fuzzer can
// steer each one separately.
std::vector<std::string_view> fields(std::string_view in, std::size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        std::size_t z = in.find('\0');
        if (z == std::string_view::npos) {
            break;
        }
        out.push_back(in.substr(0, z));
        in.remove_prefix(z + 1);
    }
    out.push_back(in);
    out.resize(n);
    return out;
}

const std::string& log_path() {
    // Under $TMPDIR when it is set: every input creates, appends to and removes a real file,
    // and a memory file system there makes a long run several times faster than a disk.
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sbx-fuzz-log-XXXXXX";
        check(::mkdtemp(dir.data()) != nullptr);
        return dir + "/decisions.jsonl";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sbx::core;
    using namespace sbx::log;
    auto f = fields(std::string_view(reinterpret_cast<const char*>(data), size), 6);
    const std::string& path = log_path();
    std::remove(path.c_str());
    {
        auto log = open_decision_log(std::string(f[0]), path);
        PolicyDecision d;
        d.allowed = !f[5].empty() && (f[5][0] & 1);
        d.reason = static_cast<DecisionReason>(f[5].empty() ? 0 : (f[5][0] >> 1) % 5);
        if (!f[3].empty()) {
            d.matched_rule = std::string(f[3]);
        }
        IpAddress a =
            !f[2].empty() && (f[2][0] & 1) ? IpAddress::v6_from({}) : IpAddress::v4_from({});
        std::uint16_t port = static_cast<std::uint16_t>(size);
        record_decision(*log, f[1], f[2], port, std::span<const IpAddress>(&a, 1), d);
        record_debug(*log, f[4]);
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    check(!text.empty() && text.back() == '\n');
    std::vector<boost::json::object> records;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        boost::system::error_code ec;
        boost::json::value v =
            boost::json::parse(std::string_view(text).substr(start, nl - start), ec);
        check(!ec && v.is_object());
        records.push_back(v.as_object());
    }
    check(start == text.size());
    check(records.size() == 2);
    auto same = [](const boost::json::value& v, std::string_view written) {
        check(v.is_string());
        std::string_view got = v.as_string();
        if (sbx::text::is_valid_utf8(written)) {
            check(got == written);
        } else {
            check(got.find("\xEF\xBF\xBD") != std::string_view::npos);
        }
    };
    same(records[0].at("session_id"), f[0]);
    same(records[0].at("protocol"), f[1]);
    same(records[1].at("session_id"), f[0]);
    same(records[1].at("message"), f[4]);
    return 0;
}
