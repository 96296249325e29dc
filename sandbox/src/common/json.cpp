// Strict JSON reading for the policy documents, duplicates and all.
#include "common/json.hpp"

#include "common/ascii.hpp"
#include "common/unicode.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>

namespace sbx::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Builds the tree. Every completed value (and every key) is one event; a node remembers the
// event that completed it, so that its place in the text can be found again on demand.
struct TreeBuilder {
    // The parser reads these four limits from its handler. The largest size_t leaves sizes bounded
    // only by the input, while nesting is bounded separately by max_depth.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // An array or object that has begun but not ended. pending_key holds the key already read
    // while its value is still being parsed, and stays empty for an array.
    struct Frame {
        Node node;
        std::string pending_key;
    };
    // Open containers, innermost last. When it is empty, the next completed value is the root.
    std::vector<Frame> stack;
    // Collects the pieces of a string or of a key. One buffer serves both because the two are
    // never open at once, and each user clears it after moving it out, since a moved-from string
    // has no promised content.
    std::string buf;
    std::string number;  // the parts of a number split across the parser's input
    // The number the next completed value or key will get. It must advance at exactly the
    // callbacks where EventFinder calls tick, or where() would report the wrong place.
    std::size_t events = 0;
    Node root;

    // Numbers a completed node and hangs it in the innermost open container. Children complete
    // before their container: in {"a":[1,2]} the key is event 0, the numbers are 1 and 2, the
    // array is 3 and the object is 4.
    void add(Node n) {
        n.event = events++;
        if (stack.empty()) {
            root = std::move(n);
            return;
        }
        Frame& top = stack.back();
        if (top.node.kind == Node::Kind::Array) {
            top.node.items.push_back(std::move(n));
        } else {
            // Members are appended without looking for the key among the earlier ones, so a key
            // given twice stays in the tree twice, in text order.
            top.node.members.push_back(Member{std::move(top.pending_key), std::move(n)});
        }
    }
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // Opening a container is not an event; it gets its number when it closes.
    bool on_array_begin(error_code&) {
        stack.push_back({});
        stack.back().node.kind = Node::Kind::Array;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        Node n = std::move(stack.back().node);
        // The frame must go before add runs, so that add sees the parent on top of the stack, or
        // an empty stack for the root. The node is moved out first because popping destroys the
        // frame.
        stack.pop_back();
        add(std::move(n));
        return true;
    }
    bool on_object_begin(error_code&) {
        stack.push_back({});
        stack.back().node.kind = Node::Kind::Object;
        return true;
    }
    // The finished node already carries its kind, so closing an object is the same work as closing
    // an array; the size argument is ignored there.
    bool on_object_end(std::size_t, error_code& ec) { return on_array_end(0, ec); }
    // The parser may hand over a string in several pieces, for example around escapes. The last
    // piece comes through on_string, which completes the value.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        buf.append(s.data(), s.size());
        Node n;
        n.kind = Node::Kind::String;
        n.string = std::move(buf);
        buf.clear();
        add(std::move(n));
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        buf.append(s.data(), s.size());
        stack.back().pending_key = std::move(buf);
        buf.clear();
        // A key makes no Node but still takes an event number, matching the tick in
        // EventFinder::on_key.
        ++events;
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        number.clear();
        Node n;
        // Integers from zero up are stored as Uint whichever callback delivers them, so Kind::Int
        // means a negative number and readers such as u32 need only one kind for the valid range.
        if (i >= 0) {
            n.kind = Node::Kind::Uint;
            n.uint_value = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Node::Kind::Int;
        }
        n.int_value = i;
        add(std::move(n));
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        number.clear();
        Node n;
        n.kind = Node::Kind::Uint;
        n.uint_value = u;
        add(std::move(n));
        return true;
    }
    bool on_double(double d, string_view s, error_code& ec) {
        // The earlier pieces plus this last one give the whole number as written.
        // 18446744073709551616, one beyond 64 bits, has no point or exponent and so keeps its
        // digits in integer_text, while 1e2 is a plain double.
        number.append(s.data(), s.size());
        std::string text = std::move(number);
        number.clear();
        // An integer the parser could not hold in 64 bits comes as a double, which keeps
        // about 17 digits: its own digits are kept for writing it back unchanged.
        const bool integer = text.find_first_of(".eE") == std::string::npos;
        // This parser's reading of a long number may be one step off the nearest double,
        // and the number written back would then read as another: the text is read again,
        // correctly rounded. Beyond the range of a double the parser's own value stands.
        double nearest = 0;
        auto [end, read] = std::from_chars(text.data(), text.data() + text.size(), nearest);
        // The reread value counts only if the whole text was consumed. When the number is out of
        // range, from_chars reports an error and d stays as the parser gave it.
        if (read == std::errc() && end == text.data() + text.size()) {
            d = nearest;
        }
        // The parser reads an exponent beyond the range of a double as infinity; JSON has
        // no such number and no way to write one back.
        if (!integer && !std::isfinite(d)) {
            // 1e999 is refused here. An integer of several hundred digits may pass with an
            // infinite double_value, because it is written back from integer_text and not from the
            // double.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        Node n;
        n.kind = Node::Kind::Double;
        n.double_value = d;
        if (integer) {
            n.integer_text = std::move(text);
        }
        add(std::move(n));
        return true;
    }
    bool on_bool(bool b, error_code&) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = b;
        add(std::move(n));
        return true;
    }
    bool on_null(error_code&) {
        // Relies on a default Node standing for null.
        add(Node{});
        return true;
    }
    // The parser requires the comment callbacks, but options() leaves comments disabled, so one in
    // the text is a syntax error.
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Stops the parser right after a given event, to learn where in the text that event ended.
struct EventFinder {
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // The Node::event to stop at, set by where() before parsing starts.
    std::size_t target = 0;
    std::size_t events = 0;

    // Compares the number of the event just completed, then counts it, the same order as in
    // TreeBuilder::add. Returning false makes the parser stop, and the characters consumed so far
    // give the place.
    bool tick(error_code& ec) {
        if (events++ == target) {
            ec = boost::json::error::exception;  // any error ends the parse here
            return false;
        }
        return true;
    }
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code& ec) { return tick(ec); }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code& ec) { return tick(ec); }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code& ec) { return tick(ec); }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    // Keys tick too, although no node carries their number; without this, each value after a key
    // would be found too early.
    bool on_key(string_view, std::size_t, error_code& ec) { return tick(ec); }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code& ec) { return tick(ec); }
    bool on_uint64(std::uint64_t, string_view, error_code& ec) { return tick(ec); }
    bool on_double(double, string_view, error_code& ec) { return tick(ec); }
    bool on_bool(bool, error_code& ec) { return tick(ec); }
    bool on_null(error_code& ec) { return tick(ec); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }
};

// Shared by parse and where, so that the second pass accepts the same text as the first.
// Everything but the depth keeps the library's strict defaults.
boost::json::parse_options options(std::size_t max_depth) {
    boost::json::parse_options opt;
    opt.max_depth = max_depth;
    return opt;
}

std::string line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count from 1 and point at the character where the problem was seen.
    return " at line " + std::to_string(line) + " column " +
           std::to_string(offset - line_start + 1);
}

// Gives fixed wording to the errors singled out here and leaves the others to the library's own
// message. The out-of-range case also covers the error TreeBuilder::on_double raises itself.
std::string syntax_message(const error_code& ec) {
    namespace e = boost::json;
    if (ec == e::error::extra_data) {
        return "trailing characters";
    }
    if (ec == e::error::exponent_overflow) {
        return "number out of range";
    }
    if (ec == e::error::too_deep) {
        return "recursion limit exceeded";
    }
    if (ec == e::error::incomplete) {
        return "EOF while parsing a value";
    }
    if (ec == e::error::syntax) {
        return "expected value";
    }
    return ec.message();
}

}  // namespace

Result<Document> Document::parse(std::string_view text, std::size_t max_depth) {
    boost::json::basic_parser<TreeBuilder> p(options(max_depth));
    error_code ec;
    // Passing false says that no more input follows, so a text that ends inside a value is an
    // error and not a pause.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // The parser can finish a document and leave the rest unread without an error. Unread text is
    // turned into one here, placed at the first character not consumed.
    if (!ec && n < text.size()) {
        ec = boost::json::error::extra_data;
    }
    if (ec) {
        return fail(syntax_message(ec) + line_column(text, n));
    }
    Document doc;
    // The document keeps its own copy because where() parses the text again later, when the
    // caller's view may no longer be valid.
    doc.text_ = std::string(text);
    doc.max_depth_ = max_depth;
    doc.root_ = std::move(p.handler().root);
    return doc;
}

// Parses the text again up to the node's event, so positions cost nothing until an error is
// reported. The node must belong to this document, since its event number means something only for
// this text. For an array or object the place is its end, where it got its number.
std::string Document::where(const Node& node) const {
    boost::json::basic_parser<EventFinder> p(options(max_depth_));
    p.handler().target = node.event;
    error_code ec;
    // The error code is expected and ignored: it is how EventFinder stops the parse. Only the
    // count of consumed characters matters.
    std::size_t n = p.write_some(false, text_.data(), text_.size(), ec);
    return line_column(text_, n);
}

// The position text starts with a space, so the two parts join directly.
std::string Document::error_at(const Node& node, std::string_view message) const {
    return std::string(message) + where(node);
}

std::string Document::invalid_type(const Node& node, std::string_view expected) const {
    return error_at(node,
                    "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// The place is where the object ends, the point at which the field is known to be absent.
std::string Document::missing_field(const Node& object, std::string_view field) const {
    return error_at(object, "missing field `" + std::string(field) + "`");
}

// Takes the value because a key has no node of its own to locate.
std::string Document::duplicate_field(const Node& value, std::string_view field) const {
    return error_at(value, "duplicate field `" + std::string(field) + "`");
}

// Writes s as a quoted JSON string that is valid UTF-8 whatever bytes s holds. Well-formed
// sequences pass through unescaped, and bad bytes are replaced.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // The lead byte gives the expected length: 0xE2 means 3. A stray continuation byte,
            // 0x80 to 0xBF, gives 1 and falls through to the replacement.
            std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            // The length check comes before substr, which would otherwise quietly shorten a
            // sequence cut off by the end of the text.
            if (n > 1 && i + n <= s.size() && text::is_valid_utf8(s.substr(i, n))) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                // These three bytes are U+FFFD, the replacement character. Only one input byte is
                // skipped, so the next is judged afresh: C3 41 becomes the replacement character
                // followed by A.
                out.append("\xEF\xBF\xBD");
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    ascii::append_hex_byte(out, c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Like the other readers, it converts nothing: the string "true" or the number 1 is a type error
// at the node's place.
Result<bool> Reader::boolean(const Node& n) const {
    if (n.kind != Node::Kind::Bool) {
        return fail(doc_.invalid_type(n, "a boolean"));
    }
    return n.boolean;
}

Result<std::string> Reader::string(const Node& n) const {
    if (n.kind != Node::Kind::String) {
        return fail(doc_.invalid_type(n, "a string"));
    }
    return n.string;
}

// Null gives an empty optional, which keeps it distinct from an empty string. Any other kind must
// pass string().
Result<std::optional<std::string>> Reader::optional_string(const Node& n) const {
    if (n.kind == Node::Kind::Null) {
        return std::optional<std::string>();
    }
    auto s = string(n);
    if (!s) {
        return fail(std::move(s).error());
    }
    return std::optional<std::string>(std::move(*s));
}

// Stops at the first item that is not a string, and the error points at that item, not at the
// list.
Result<std::vector<std::string>> Reader::string_list(const Node& n) const {
    if (n.kind != Node::Kind::Array) {
        return fail(doc_.invalid_type(n, "a sequence"));
    }
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto s = string(item);
        if (!s) {
            return fail(std::move(s).error());
        }
        out.push_back(std::move(*s));
    }
    return out;
}

Result<std::optional<std::map<std::string, std::vector<std::string>>>>
Reader::optional_string_lists(const Node& n) const {
    using Lists = std::map<std::string, std::vector<std::string>>;
    if (n.kind == Node::Kind::Null) {
        return std::optional<Lists>();
    }
    if (n.kind != Node::Kind::Object) {
        return fail(doc_.invalid_type(n, "a map"));
    }
    Lists lists;
    for (const auto& [key, value] : n.members) {
        auto list = string_list(value);
        if (!list) {
            return fail(std::move(list).error());
        }
        // Assignment lets the last list win when a key is repeated, the same choice write_node
        // makes. Earlier lists have still been checked for type.
        lists[key] = std::move(*list);
    }
    return std::optional<Lists>(std::move(lists));
}

// Tells a bad range from a bad type. 4294967295 is accepted; 4294967296 and -1 are invalid values;
// 1.0 is an invalid type, because a number written with a point has no integer_text.
Result<std::uint32_t> Reader::u32(const Node& n) const {
    if (n.kind == Node::Kind::Uint) {
        if (n.uint_value > 0xFFFFFFFFu) {
            return fail(doc_.error_at(n, "invalid value: " + describe(n) + ", expected u32"));
        }
        return static_cast<std::uint32_t>(n.uint_value);
    }
    // Below zero, or an integer beyond 64 bits: out of range rather than a wrong type.
    if (n.kind == Node::Kind::Int || (n.kind == Node::Kind::Double && !n.integer_text.empty())) {
        return fail(doc_.error_at(n, "invalid value: " + describe(n) + ", expected u32"));
    }
    return fail(doc_.invalid_type(n, "u32"));
}

// Reads an enum written either as a bare name or as a map with one key, the name, and its content
// as the value. The second pointer is null for the bare form, so callers must test it. Both
// pointers lead into n and are valid only while that node lives unchanged.
Result<std::pair<const std::string*, const Node*>> Reader::variant_name(
    const Node& n, std::string_view type) const {
    if (n.kind == Node::Kind::String) {
        return std::pair<const std::string*, const Node*>(&n.string, nullptr);
    }
    if (n.kind != Node::Kind::Object) {
        return fail(doc_.invalid_type(n, "enum " + std::string(type)));
    }
    if (n.members.size() != 1) {
        return fail(doc_.error_at(n, "invalid value: map with " + std::to_string(n.members.size()) +
                                         " keys, expected a map with a single key"));
    }
    return std::pair<const std::string*, const Node*>(&n.members[0].first, &n.members[0].second);
}

namespace {

// Without a precision, to_chars gives the shortest text that reads back as the same double, which
// fits easily in the buffer.
std::string double_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Drops the plus sign of an exponent, so 1e+30 becomes 1e30.
    s.erase(std::remove(s.begin(), s.end(), '+'), s.end());
    // A whole value such as 5 is written 5.0; as plain 5 it would read back as an integer and
    // change its kind.
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0";
    }
    return s;
}

// Recurses once per nesting level, so for a parsed tree the depth is bounded by the limit given to
// parse.
void write_node(std::string& out, const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            out += "null";
            break;
        case Node::Kind::Bool:
            out += n.boolean ? "true" : "false";
            break;
        case Node::Kind::Int:
            out += std::to_string(n.int_value);
            break;
        case Node::Kind::Uint:
            out += std::to_string(n.uint_value);
            break;
        case Node::Kind::Double:
            out += n.integer_text.empty() ? double_text(n.double_value) : n.integer_text;
            break;
        case Node::Kind::String:
            append_string(out, n.string);
            break;
        case Node::Kind::Array: {
            out += '[';
            bool first = true;
            for (const Node& item : n.items) {
                if (!first) {
                    out += ',';
                }
                first = false;
                write_node(out, item);
            }
            out += ']';
            break;
        }
        case Node::Kind::Object: {
            // Byte order of keys; of a key given twice, the last value.
            std::map<std::string_view, const Node*> sorted;
            for (const auto& [key, value] : n.members) {
                // Overwriting keeps the last value of a repeated key: {"b":1,"a":2,"b":3} is
                // written as {"a":2,"b":3}. The map only views keys and nodes inside n, which
                // outlives it.
                sorted[key] = &value;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, value] : sorted) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append_string(out, key);
                out += ':';
                write_node(out, *value);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// Names a node for error messages by kind, with its value when it is a scalar other than null.
std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
        case Node::Kind::Int:
            return "integer `" + std::to_string(n.int_value) + "`";
        case Node::Kind::Uint:
            return "integer `" + std::to_string(n.uint_value) + "`";
        case Node::Kind::Double:
            // An integer too large for 64 bits is still reported as an integer with its own
            // digits, though it is stored as a double.
            if (!n.integer_text.empty()) {
                return "integer `" + n.integer_text + "`";
            }
            return "floating point `" + double_text(n.double_value) + "`";
        case Node::Kind::String: {
            std::string s = "string ";
            // Goes through append_string so that quotes and control characters from the document
            // appear escaped in the message.
            append_string(s, n.string);
            return s;
        }
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            break;
    }
    return "map";
}

// Without spaces and with sorted keys, two objects that differ only in layout or key order give
// the same text.
std::string write_compact(const Node& node) {
    std::string out;
    write_node(out, node);
    return out;
}

}  // namespace sbx::json
