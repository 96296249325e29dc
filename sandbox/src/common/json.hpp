// Strict JSON reading for the policy documents: a tree that keeps every member (duplicates
// included) in document order, with the position of each value for error messages, and a
// compact writer with keys in byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace sbx::json {

struct Member;

struct Node {
    enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double double_value = 0;
    // Double only: the digits as written when the text was an integer beyond 64 bits, which
    // a double would change ("123456789012345678901234567890"); empty otherwise.
    std::string integer_text;
    std::string string;           // String
    std::vector<Node> items;      // Array
    std::vector<Member> members;  // Object, in document order
    std::size_t event = 0;        // parse event that ended this value
};

// One object member. A pair-like record rather than std::pair, which may not hold the
// still incomplete Node.
struct Member {
    std::string first;  // the key
    Node second;        // the value
};

class Document {
  public:
    // One JSON value, optionally surrounded by JSON white space; nesting deeper than
    // max_depth fails. The error reads "{problem} at line {L} column {C}".
    static Result<Document> parse(std::string_view text, std::size_t max_depth = 128);

    const Node& root() const { return root_; }

    // " at line {L} column {C}" for the place where the value ends in the text.
    std::string where(const Node& node) const;
    // "{message} at line {L} column {C}".
    std::string error_at(const Node& node, std::string_view message) const;

    // Serde-style texts: "invalid type: null, expected a boolean at line 1 column 9",
    // "missing field `cwd` at …", "duplicate field `type` at …".
    std::string invalid_type(const Node& node, std::string_view expected) const;
    std::string missing_field(const Node& object, std::string_view field) const;
    std::string duplicate_field(const Node& value, std::string_view field) const;

  private:
    std::string text_;  // kept for locating errors
    std::size_t max_depth_ = 128;
    Node root_;
};

// Typed reading of a parsed document for the policy readers: each returns the value or the
// reader's error text with its place in the document.
class Reader {
  public:
    explicit Reader(const Document& doc) : doc_(doc) {}

    const Document& doc() const { return doc_; }

    Result<bool> boolean(const Node& n) const;
    Result<std::string> string(const Node& n) const;
    // A string, or none for null.
    Result<std::optional<std::string>> optional_string(const Node& n) const;
    Result<std::vector<std::string>> string_list(const Node& n) const;
    // An object of string lists, or none for null; a key given twice keeps its later list.
    Result<std::optional<std::map<std::string, std::vector<std::string>>>> optional_string_lists(
        const Node& n) const;
    // An unsigned integer below 2^32; a negative or too large integer is out of range rather
    // than of the wrong type.
    Result<std::uint32_t> u32(const Node& n) const;

    // The members of an object that a record knows, in the order of `names`, each at most
    // once; keys the record does not know are ignored. The caller has checked it is an object.
    template <std::size_t N>
    Result<std::array<const Node*, N>> members(const Node& object,
                                               const std::array<std::string_view, N>& names) const {
        std::array<const Node*, N> found{};
        for (const auto& [key, value] : object.members) {
            for (std::size_t i = 0; i < N; ++i) {
                if (key == names[i]) {
                    if (found[i] != nullptr) {
                        return fail(doc_.duplicate_field(value, names[i]));
                    }
                    found[i] = &value;
                }
            }
        }
        return found;
    }

    // A record written as an object (see members) or as the sequence of its values, where
    // missing trailing values take their defaults. `what` names it in a type error.
    template <std::size_t N>
    Result<std::array<const Node*, N>> record(const Node& n,
                                              const std::array<std::string_view, N>& names,
                                              std::string_view what) const {
        if (n.kind == Node::Kind::Array) {
            if (n.items.size() > N) {
                return fail(doc_.error_at(n, "invalid length " + std::to_string(n.items.size()) +
                                                 ", expected fewer elements in array"));
            }
            std::array<const Node*, N> found{};
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                found[i] = &n.items[i];
            }
            return found;
        }
        if (n.kind != Node::Kind::Object) {
            return fail(doc_.invalid_type(n, what));
        }
        return members(n, names);
    }

    // A unit-only enumeration: its name as a string, or a one-key object {"name": null}.
    template <class E, std::size_t N>
    Result<E> unit_enum(const Node& n, std::string_view type,
                        const std::array<std::pair<std::string_view, E>, N>& variants) const {
        auto name = variant_name(n, type);
        if (!name) {
            return fail(std::move(name).error());
        }
        const auto& [text, payload] = *name;
        for (const auto& [variant, value] : variants) {
            if (*text == variant) {
                if (payload != nullptr && payload->kind != Node::Kind::Null) {
                    return fail(doc_.invalid_type(*payload, "unit variant"));
                }
                return value;
            }
        }
        std::string expected;
        for (std::size_t i = 0; i < N; ++i) {
            expected += i == 0 ? "" : (i + 1 == N ? " or " : ", ");
            expected += "`" + std::string(variants[i].first) + "`";
        }
        return fail(doc_.error_at(payload != nullptr ? *payload : n,
                                  "unknown variant `" + *text + "`, expected " + expected));
    }

  private:
    // The name of an enumeration value and its payload (none for the plain string form).
    Result<std::pair<const std::string*, const Node*>> variant_name(const Node& n,
                                                                    std::string_view type) const;

    const Document& doc_;
};

// Reads the member `n`, when present, into `out` with one of the Reader's functions.
template <class T, class Read>
Result<void> read_optional(const Node* n, T& out, Read read) {
    if (n == nullptr) {
        return {};
    }
    auto value = read(*n);
    if (!value) {
        return fail(std::move(value).error());
    }
    out = std::move(*value);
    return {};
}

// "null", "boolean `true`", "integer `5`" (also for the digits of an integer beyond 64
// bits), "floating point `1.5`", "string \"x\"",
// "sequence", "map": what a value is, for error texts.
std::string describe(const Node& node);

// Appends s as a JSON string: quotation mark, reverse solidus and control characters
// escaped, "/" and every other character as UTF-8. Bytes that are not UTF-8 become
// U+FFFD, so that every line stays valid JSON.
void append_string(std::string& out, std::string_view s);

// Compact JSON: no white space, object keys in ascending byte order (of a key given twice,
// the last value), standard escapes, other characters as UTF-8, integers exact (those
// beyond 64 bits digit for digit as written).
std::string write_compact(const Node& node);

}  // namespace sbx::json
