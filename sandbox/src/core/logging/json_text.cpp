#include "core/logging/json_text.hpp"

#include "common/unicode.hpp"

namespace sbx::net {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (n > 1 && i + n <= s.size() && text::is_valid_utf8(s.substr(i, n))) {
                out.append(s.substr(i, n));
                i += n;
            } else {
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
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void JsonObjectWriter::key(std::string_view k) {
    if (!first_) {
        out_.push_back(',');
    }
    first_ = false;
    append_json_string(out_, k);
    out_.push_back(':');
}

void JsonObjectWriter::string(std::string_view k, std::string_view value) {
    key(k);
    append_json_string(out_, value);
}

void JsonObjectWriter::raw(std::string_view k, std::string_view json) {
    key(k);
    out_.append(json);
}

void JsonObjectWriter::begin_array(std::string_view k) {
    key(k);
    out_.push_back('[');
    first_item_ = true;
}

void JsonObjectWriter::array_string(std::string_view value) {
    if (!first_item_) {
        out_.push_back(',');
    }
    first_item_ = false;
    append_json_string(out_, value);
}

}  // namespace sbx::net
