// Strict JSON reading for the policy documents: a tree that keeps every member (duplicates
// included) in document order, with the position of each value for error messages, and a
// compact writer with keys in byte order.
#pragma once

#include <cstddef>
#include <cstdint>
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

// "null", "boolean `true`", "integer `5`" (also for the digits of an integer beyond 64
// bits), "floating point `1.5`", "string \"x\"",
// "sequence", "map": what a value is, for error texts.
std::string describe(const Node& node);

// Compact JSON: no white space, object keys in ascending byte order (of a key given twice,
// the last value), standard escapes, other characters as UTF-8, integers exact (those
// beyond 64 bits digit for digit as written).
std::string write_compact(const Node& node);

}  // namespace sbx::json
