// Compact JSON objects written key by key, in the caller's order.
#include "core/logging/json_text.hpp"

#include "common/json.hpp"

namespace sbx::core {

// Builds the object in one string that the constructor opens: string, raw and begin_array all
// write their name through key, which puts a comma before every member but the first.
void JsonObjectWriter::key(std::string_view k) {
    if (!first_) {
        out_.push_back(',');
    }
    first_ = false;
    json::append_string(out_, k);
    out_.push_back(':');
}

void JsonObjectWriter::string(std::string_view k, std::string_view value) {
    key(k);
    json::append_string(out_, value);
}

void JsonObjectWriter::raw(std::string_view k, std::string_view json) {
    key(k);
    out_.append(json);
}

void JsonObjectWriter::begin_array(std::string_view k) {
    key(k);
    out_.push_back('[');
    // Items have a comma flag of their own, reset here so that a later array starts without a
    // comma.
    first_item_ = true;
}

void JsonObjectWriter::array_string(std::string_view value) {
    if (!first_item_) {
        out_.push_back(',');
    }
    first_item_ = false;
    json::append_string(out_, value);
}

}  // namespace sbx::core
