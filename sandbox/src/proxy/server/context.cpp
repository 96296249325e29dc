// The proxy's shared context and its one-line diagnostics.
#include "proxy/server/context.hpp"

#include <string>

#include "core/logging/decision_record.hpp"
#include "platform/console.hpp"

namespace sbx::proxy {

void write_diagnostic(std::string_view line) {
    platform::write_stderr(core::one_line(line) + "\n");
}

}  // namespace sbx::proxy
