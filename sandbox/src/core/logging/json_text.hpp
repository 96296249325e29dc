// Compact JSON objects written key by key, in the caller's order.
#pragma once

#include <string>
#include <string_view>

namespace sbx::core {

class JsonObjectWriter {
  public:
    JsonObjectWriter() { out_.push_back('{'); }

    void string(std::string_view key, std::string_view value);
    // A value already in JSON form: a number, null.
    void raw(std::string_view key, std::string_view json);
    void begin_array(std::string_view key);
    void array_string(std::string_view value);
    void end_array() { out_.push_back(']'); }

    std::string finish() && {
        out_.push_back('}');
        return std::move(out_);
    }

  private:
    void key(std::string_view k);

    std::string out_;
    bool first_ = true;
    bool first_item_ = true;
};

}  // namespace sbx::core
