#include "main/policy_file.hpp"

#include <array>

#include "common/unicode.hpp"
#include "platform/fs.hpp"

namespace sbx {

namespace {

using json::Document;
using json::Node;
using Kind = json::Node::Kind;

// Reads typed members out of the tree; every problem becomes a parse error text.
class Reader {
  public:
    explicit Reader(const Document& doc) : doc_(doc) {}

    Result<bool> boolean(const Node& n) const {
        if (n.kind != Kind::Bool) {
            return fail(doc_.invalid_type(n, "a boolean"));
        }
        return n.boolean;
    }

    Result<std::string> string(const Node& n) const {
        if (n.kind != Kind::String) {
            return fail(doc_.invalid_type(n, "a string"));
        }
        return n.string;
    }

    Result<std::vector<std::string>> string_list(const Node& n) const {
        if (n.kind != Kind::Array) {
            return fail(doc_.invalid_type(n, "a sequence"));
        }
        std::vector<std::string> out;
        for (const Node& item : n.items) {
            auto s = string(item);
            if (!s) {
                return fail(std::move(s).error());
            }
            out.push_back(std::move(*s));
        }
        return out;
    }

    // An object of string lists, or null; a key given twice keeps its later list.
    Result<std::optional<PathMap>> optional_path_map(const Node& n) const {
        if (n.kind == Kind::Null) {
            return std::optional<PathMap>();
        }
        if (n.kind != Kind::Object) {
            return fail(doc_.invalid_type(n, "a map"));
        }
        PathMap map;
        for (const auto& [key, value] : n.members) {
            auto list = string_list(value);
            if (!list) {
                return fail(std::move(list).error());
            }
            map[key] = std::move(*list);
        }
        return std::optional<PathMap>(std::move(map));
    }

    const Document& doc() const { return doc_; }

  private:
    const Document& doc_;
};

// The members of an object that a record knows, each at most once.
template <size_t N>
Result<std::array<const Node*, N>> known_members(const Document& doc, const Node& object,
                                                 const std::array<std::string_view, N>& names) {
    std::array<const Node*, N> found{};
    for (const auto& [key, value] : object.members) {
        for (size_t i = 0; i < N; ++i) {
            if (key == names[i]) {
                if (found[i] != nullptr) {
                    return fail(doc.duplicate_field(value, names[i]));
                }
                found[i] = &value;
            }
        }
    }
    return found;
}

Result<SandboxPolicy> read_workspace_readwrite(const Reader& r, const Node& object) {
    static constexpr std::array<std::string_view, 7> names = {
        "cwd",           "additionalReadwritePaths", "additionalReadonlyPaths",
        "networkAccess", "disableTmpWrite",          "blockGitWrites",
        "ignoreMapping"};
    auto m = known_members(r.doc(), object, names);
    if (!m) {
        return fail(std::move(m).error());
    }
    auto& f = *m;
    WorkspaceReadwrite p;
    if (f[0] == nullptr) {
        return fail(r.doc().missing_field(object, "cwd"));
    }
    auto cwd = r.string(*f[0]);
    if (!cwd) {
        return fail(std::move(cwd).error());
    }
    p.cwd = std::move(*cwd);
    if (f[1] != nullptr) {
        auto v = r.string_list(*f[1]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.additional_readwrite_paths = std::move(*v);
    }
    if (f[2] != nullptr) {
        auto v = r.optional_path_map(*f[2]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.additional_readonly_paths = std::move(*v);
    }
    bool* flags[] = {&p.network_access, &p.disable_tmp_write, &p.block_git_writes};
    for (size_t i = 0; i < 3; ++i) {
        if (f[3 + i] != nullptr) {
            auto v = r.boolean(*f[3 + i]);
            if (!v) {
                return fail(std::move(v).error());
            }
            *flags[i] = *v;
        }
    }
    if (f[6] != nullptr) {
        auto v = r.optional_path_map(*f[6]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.ignore_mapping = std::move(*v);
    }
    return SandboxPolicy(std::move(p));
}

Result<SandboxPolicy> read_workspace_readonly(const Reader& r, const Node& object) {
    static constexpr std::array<std::string_view, 4> names = {"cwd", "additionalReadonlyPaths",
                                                              "networkAccess", "ignoreMapping"};
    auto m = known_members(r.doc(), object, names);
    if (!m) {
        return fail(std::move(m).error());
    }
    auto& f = *m;
    WorkspaceReadonly p;
    if (f[0] == nullptr) {
        return fail(r.doc().missing_field(object, "cwd"));
    }
    auto cwd = r.string(*f[0]);
    if (!cwd) {
        return fail(std::move(cwd).error());
    }
    p.cwd = std::move(*cwd);
    if (f[1] != nullptr) {
        auto v = r.optional_path_map(*f[1]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.additional_readonly_paths = std::move(*v);
    }
    if (f[2] != nullptr) {
        auto v = r.boolean(*f[2]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.network_access = *v;
    }
    if (f[3] != nullptr) {
        auto v = r.optional_path_map(*f[3]);
        if (!v) {
            return fail(std::move(v).error());
        }
        p.ignore_mapping = std::move(*v);
    }
    return SandboxPolicy(std::move(p));
}

// The object is collected first; `type` may stand anywhere in it.
Result<SandboxPolicy> read_sandbox(const Reader& r, const Node& n) {
    const Document& doc = r.doc();
    if (n.kind != Kind::Object) {
        return fail(doc.invalid_type(n, "internally tagged enum SandboxPolicy"));
    }
    const Node* type = nullptr;
    for (const auto& [key, value] : n.members) {
        if (key == "type") {
            if (type != nullptr) {
                return fail(doc.duplicate_field(value, "type"));
            }
            type = &value;
        }
    }
    if (type == nullptr) {
        return fail(doc.missing_field(n, "type"));
    }
    if (type->kind != Kind::String) {
        return fail(doc.invalid_type(*type, "variant identifier"));
    }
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

Result<PolicyFile> read_members(const Reader& r, const Node* sandbox, const Node* network,
                                const Node* strict, const Node& whole) {
    const Document& doc = r.doc();
    if (sandbox == nullptr) {
        return fail(doc.missing_field(whole, "sandbox"));
    }
    auto policy = read_sandbox(r, *sandbox);
    if (!policy) {
        return fail(std::move(policy).error());
    }
    PolicyFile file{std::move(*policy), std::nullopt, true};
    if (network != nullptr && network->kind != Kind::Null) {
        file.network_policy = *network;
    }
    if (strict != nullptr) {
        auto v = r.boolean(*strict);
        if (!v) {
            return fail(std::move(v).error());
        }
        file.network_policy_strict = *v;
    }
    return file;
}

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
    auto bytes = platform::read_regular_file(path, kMaxPolicyFileBytes);
    if (!bytes) {
        return fail(PolicyFileError{PolicyFileError::Kind::Read, std::move(bytes).error()});
    }
    if (!text::is_valid_utf8(*bytes)) {
        return fail(
            PolicyFileError{PolicyFileError::Kind::Read, "stream did not contain valid UTF-8"});
    }
    return std::move(*bytes);
}

Result<PolicyFile, PolicyFileError> parse_policy_file(std::string_view text) {
    auto parse_error = [](std::string m) {
        return fail(PolicyFileError{PolicyFileError::Kind::Parse, std::move(m)});
    };
    auto doc = Document::parse(text);
    if (!doc) {
        return parse_error(std::move(doc).error());
    }
    Reader r(*doc);
    const Node& root = doc->root();
    Result<PolicyFile> file = fail("");
    if (root.kind == Kind::Object) {
        static constexpr std::array<std::string_view, 3> names = {"sandbox", "networkPolicy",
                                                                  "networkPolicyStrict"};
        auto m = known_members(*doc, root, names);
        if (!m) {
            return parse_error(std::move(m).error());
        }
        file = read_members(r, (*m)[0], (*m)[1], (*m)[2], root);
    } else if (root.kind == Kind::Array) {
        const auto& items = root.items;
        if (items.empty() || items.size() > 3) {
            return parse_error(
                doc->error_at(root, "invalid length " + std::to_string(items.size()) +
                                        ", expected struct PolicyFile with 3 elements"));
        }
        file = read_members(r, &items[0], items.size() > 1 ? &items[1] : nullptr,
                            items.size() > 2 ? &items[2] : nullptr, root);
    } else {
        return parse_error(doc->invalid_type(root, "struct PolicyFile"));
    }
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

std::optional<std::string> decision_log_path(std::string_view file_text) {
    auto doc = Document::parse(file_text);
    if (!doc) {
        return std::nullopt;
    }
    const Node* n = &doc->root();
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
    return ".";
}

std::optional<bool> network_access(const SandboxPolicy& policy) {
    if (const auto* rw = std::get_if<WorkspaceReadwrite>(&policy)) {
        return rw->network_access;
    }
    if (const auto* ro = std::get_if<WorkspaceReadonly>(&policy)) {
        return ro->network_access;
    }
    return std::nullopt;
}

}  // namespace sbx
