// The unified policy file read: sandbox policy, network policy, strict flag.
#include "main/policy_file.hpp"

#include <array>

#include "common/unicode.hpp"
#include "platform/fs.hpp"

namespace sbx {

namespace {

using json::Document;
using json::Node;
using json::read_optional;
using json::Reader;
using Kind = json::Node::Kind;

// The reader of each kind of member, for read_optional.
auto boolean_of(const Reader& r) {
    // The lambda holds the reader by reference, so it must not outlive r. The callers below build
    // it inside the read_optional call that uses it.
    return [&r](const Node& v) { return r.boolean(v); };
}
auto string_list_of(const Reader& r) {
    return [&r](const Node& v) { return r.string_list(v); };
}
auto path_map_of(const Reader& r) {
    return [&r](const Node& v) { return r.optional_string_lists(v); };
}

// `cwd` must be given; every workspace variant has it.
Result<std::string> read_cwd(const Reader& r, const Node* cwd, const Node& object) {
    // Null stands for an absent member. A cwd of the wrong kind is left for r.string to reject.
    if (cwd == nullptr) {
        return fail(r.doc().missing_field(object, "cwd"));
    }
    return r.string(*cwd);
}

Result<SandboxPolicy> read_workspace_readwrite(const Reader& r, const Node& object) {
    // The order must match the names bound from *m below. A wrong count does not compile, but two
    // swapped names of the same kind would: blockGitWrites could then silently set
    // disable_tmp_write.
    static constexpr std::array<std::string_view, 7> names = {
        "cwd",           "additionalReadwritePaths", "additionalReadonlyPaths",
        "networkAccess", "disableTmpWrite",          "blockGitWrites",
        "ignoreMapping"};
    auto m = r.members(object, names);
    if (!m) {
        return fail(std::move(m).error());
    }
    const auto [cwd, readwrite_paths, readonly_paths, network_access, disable_tmp_write,
                block_git_writes, ignore_mapping] = *m;
    WorkspaceReadwrite p;
    // The first failure ends the read, so a file with several mistakes reports one of them, and
    // cwd comes before the optional members.
    auto dir = read_cwd(r, cwd, object);
    if (!dir) {
        return fail(std::move(dir).error());
    }
    p.cwd = std::move(*dir);
    // Optional members are handed on without a null check, so an absent one is for read_optional
    // to deal with.
    if (auto read = read_optional(readwrite_paths, p.additional_readwrite_paths, string_list_of(r));
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(readonly_paths, p.additional_readonly_paths, path_map_of(r));
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(network_access, p.network_access, boolean_of(r)); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(disable_tmp_write, p.disable_tmp_write, boolean_of(r)); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(block_git_writes, p.block_git_writes, boolean_of(r)); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(ignore_mapping, p.ignore_mapping, path_map_of(r)); !read) {
        return fail(std::move(read).error());
    }
    return SandboxPolicy(std::move(p));
}

// Takes the same steps as read_workspace_readwrite with fewer names. Members that only the other
// variant has, such as blockGitWrites, are not looked up here, so they never reach the policy.
Result<SandboxPolicy> read_workspace_readonly(const Reader& r, const Node& object) {
    static constexpr std::array<std::string_view, 4> names = {"cwd", "additionalReadonlyPaths",
                                                              "networkAccess", "ignoreMapping"};
    auto m = r.members(object, names);
    if (!m) {
        return fail(std::move(m).error());
    }
    // Bound by position, so this list and names must change together.
    const auto [cwd, readonly_paths, network_access, ignore_mapping] = *m;
    WorkspaceReadonly p;
    auto dir = read_cwd(r, cwd, object);
    if (!dir) {
        return fail(std::move(dir).error());
    }
    p.cwd = std::move(*dir);
    if (auto read = read_optional(readonly_paths, p.additional_readonly_paths, path_map_of(r));
        !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(network_access, p.network_access, boolean_of(r)); !read) {
        return fail(std::move(read).error());
    }
    if (auto read = read_optional(ignore_mapping, p.ignore_mapping, path_map_of(r)); !read) {
        return fail(std::move(read).error());
    }
    return SandboxPolicy(std::move(p));
}

// The object is collected first; `type` may stand anywhere in it.
Result<SandboxPolicy> read_sandbox(const Reader& r, const Node& n) {
    const Document& doc = r.doc();
    // The policy itself must be an object, even when the file around it is written as an array.
    if (n.kind != Kind::Object) {
        return fail(doc.invalid_type(n, "internally tagged enum SandboxPolicy"));
    }
    static constexpr std::array<std::string_view, 1> tag = {"type"};
    // Asks for the tag alone although the object also holds the variant's members. The variant's
    // reader searches the same object again, so r.members must accept members it was not asked
    // for.
    auto m = r.members(n, tag);
    if (!m) {
        return fail(std::move(m).error());
    }
    const auto [type] = *m;
    if (type == nullptr) {
        return fail(doc.missing_field(n, "type"));
    }
    // The kind is checked first because the comparisons below read type->string, which has meaning
    // only for a string node.
    if (type->kind != Kind::String) {
        return fail(doc.invalid_type(*type, "variant identifier"));
    }
    // Variant names match exactly, including case. This variant reads nothing further, so a cwd
    // beside it is not examined.
    if (type->string == "insecure_none") {
        return SandboxPolicy(InsecureNone{});
    }
    if (type->string == "workspace_readwrite") {
        return read_workspace_readwrite(r, n);
    }
    if (type->string == "workspace_readonly") {
        return read_workspace_readonly(r, n);
    }
    return fail(doc.error_at(*type, "unknown variant `" + type->string +
                                        "`, expected one of `insecure_none`, "
                                        "`workspace_readwrite`, `workspace_readonly`"));
}

// The file's three members, as an object or as the sequence of one to three values.
struct FileMembers {
    // The pointers lead into the parsed document and are valid only as long as it lives. Null
    // means that the member was not given.
    const Node* sandbox = nullptr;
    const Node* network_policy = nullptr;
    const Node* network_policy_strict = nullptr;
};

// Brings both forms of the file to the same three pointers, so that read_file need not know which
// was used. An array [s, n] gives sandbox s, network policy n and a null strict flag.
Result<FileMembers> file_members(const Reader& r, const Node& root) {
    if (root.kind == Kind::Object) {
        static constexpr std::array<std::string_view, 3> names = {"sandbox", "networkPolicy",
                                                                  "networkPolicyStrict"};
        auto m = r.members(root, names);
        if (!m) {
            return fail(std::move(m).error());
        }
        const auto [sandbox, network_policy, strict] = *m;
        return FileMembers{
            .sandbox = sandbox, .network_policy = network_policy, .network_policy_strict = strict};
    }
    if (root.kind == Kind::Array) {
        const auto& items = root.items;
        // The lower bound makes items[0] below valid; the upper one refuses surplus values instead
        // of dropping them.
        if (items.empty() || items.size() > 3) {
            return fail(r.doc().error_at(root, "invalid length " + std::to_string(items.size()) +
                                                   ", expected struct PolicyFile with 3 elements"));
        }
        return FileMembers{
            .sandbox = &items[0],
            .network_policy = items.size() > 1 ? &items[1] : nullptr,
            .network_policy_strict = items.size() > 2 ? &items[2] : nullptr,
        };
    }
    return fail(r.doc().invalid_type(root, "struct PolicyFile"));
}

Result<PolicyFile> read_file(const Reader& r, const Node& root) {
    auto members = file_members(r, root);
    if (!members) {
        return fail(std::move(members).error());
    }
    // Only the object form can get here without a sandbox, since an accepted array has at least
    // one value.
    if (members->sandbox == nullptr) {
        return fail(r.doc().missing_field(root, "sandbox"));
    }
    auto policy = read_sandbox(r, *members->sandbox);
    if (!policy) {
        return fail(std::move(policy).error());
    }
    // The strict flag starts as true, and only the read of networkPolicyStrict below can change
    // it.
    PolicyFile file{.sandbox = std::move(*policy),
                    .network_policy = std::nullopt,
                    .network_policy_strict = true};
    // An explicit null counts as no network policy. Any other value is taken over unexamined,
    // whatever its kind. It is stored as a node of its own because the document ends with
    // parse_policy_file while the result lives on.
    if (const Node* network = members->network_policy;
        network != nullptr && network->kind != Kind::Null) {
        file.network_policy = *network;
    }
    if (auto read = read_optional(members->network_policy_strict, file.network_policy_strict,
                                  boolean_of(r));
        !read) {
        return fail(std::move(read).error());
    }
    return file;
}

// Does not stop at the first match, so the last of several equal keys wins: {"a":1,"a":2} gives
// the node of 2. The result points into the object, or is null when the key is missing.
const Node* last_member(const Node& object, std::string_view key) {
    const Node* found = nullptr;
    for (const auto& [k, v] : object.members) {
        if (k == key) {
            found = &v;
        }
    }
    return found;
}

// Far beyond any real policy; the bound keeps a huge or endless file from eating memory.
constexpr std::size_t kMaxPolicyFileBytes = std::size_t{4} << 20;

}  // namespace

Result<std::string, PolicyFileError> read_policy_text(const std::string& path) {
    // The limit works out at 4 × 1,048,576 = 4,194,304 bytes.
    auto bytes = platform::read_regular_file(path, kMaxPolicyFileBytes);
    if (!bytes) {
        return fail(PolicyFileError{PolicyFileError::Kind::Read, std::move(bytes).error()});
    }
    // Bad encoding is reported as a Read error, so Parse errors concern only text that was read
    // whole and is valid UTF-8.
    if (!text::is_valid_utf8(*bytes)) {
        return fail(
            PolicyFileError{PolicyFileError::Kind::Read, "stream did not contain valid UTF-8"});
    }
    return std::move(*bytes);
}

// Malformed JSON and well-formed JSON of the wrong shape both end as Parse errors; the message
// tells them apart.
Result<PolicyFile, PolicyFileError> parse_policy_file(std::string_view text) {
    auto parse_error = [](std::string m) {
        return fail(PolicyFileError{PolicyFileError::Kind::Parse, std::move(m)});
    };
    auto doc = Document::parse(text);
    if (!doc) {
        return parse_error(std::move(doc).error());
    }
    // doc must stay alive throughout this call, because the nodes that read_file passes around
    // belong to it.
    auto file = read_file(Reader(*doc), doc->root());
    if (!file) {
        return parse_error(std::move(file).error());
    }
    return std::move(*file);
}

Result<PolicyFile, PolicyFileError> read_policy_file(const std::string& path) {
    auto text = read_policy_text(path);
    if (!text) {
        return fail(std::move(text).error());
    }
    return parse_policy_file(*text);
}

// Needs well-formed JSON but not a valid policy: a text that parse_policy_file refuses, say for a
// missing sandbox, can still yield its log path. Each failure gives nullopt without a message, and
// so does a file in array form.
std::optional<std::string> decision_log_path(std::string_view file_text) {
    auto doc = Document::parse(file_text);
    if (!doc) {
        return std::nullopt;
    }
    const Node* n = &doc->root();
    // Goes one level down per key: {"networkPolicy":{"logging":{"decisionLogPath":"d.log"}}} ends
    // at "d.log". The kind is tested before each step, so a null or a string on the way ends the
    // search.
    for (std::string_view key : {"networkPolicy", "logging", "decisionLogPath"}) {
        if (n->kind != Kind::Object) {
            return std::nullopt;
        }
        n = last_member(*n, key);
        if (n == nullptr) {
            return std::nullopt;
        }
    }
    if (n->kind != Kind::String) {
        return std::nullopt;
    }
    return n->string;
}

// Gives nullopt both for a file without a network policy and for one that sets it to null, as
// read_file stores neither.
std::optional<std::string> network_policy_json(const PolicyFile& file) {
    if (!file.network_policy) {
        return std::nullopt;
    }
    return json::write_compact(*file.network_policy);
}

std::string working_directory(const SandboxPolicy& policy) {
    if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) {
        return rw->cwd;
    }
    if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) {
        return ro->cwd;
    }
    // InsecureNone carries no directory, so the run stays in the current one.
    return ".";
}

std::optional<bool> network_access(const SandboxPolicy& policy) {
    if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) {
        return rw->network_access;
    }
    if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) {
        return ro->network_access;
    }
    // InsecureNone has no such setting. Callers must keep this nullopt apart from false, which
    // means that a workspace policy holds the setting and it is off.
    return std::nullopt;
}

}  // namespace sbx
