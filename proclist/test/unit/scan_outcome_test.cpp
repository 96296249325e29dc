// What a call's promise settles with when the scan succeeds or raises.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "scan.hpp"

namespace orvane::proclist {
namespace {

// Its text is empty, and an empty error is how a successful outcome looks, so run_scan has to put
// its own text in place of this one.
struct SilentError : std::exception {
    const char* what() const noexcept override { return ""; }
};

TEST(RunScan, ExceptionsBecomeRejectionTexts) {
    struct Case {
        const char* label;
        // The lambdas spell out their return type because a body that only throws would otherwise
        // be deduced as void.
        std::function<std::vector<ProcessRecord>()> scan;
        std::string error;
    };
    // The text of bad_alloc is asked of the library, since it differs between implementations.
    // Reserving one element more than max_size raises std::length_error before any memory is
    // requested.
    const Case cases[] = {
        {"allocation failure", []() -> std::vector<ProcessRecord> { throw std::bad_alloc(); },
         std::bad_alloc().what()},
        {"container limit",
         []() -> std::vector<ProcessRecord> {
             std::vector<int> v;
             v.reserve(v.max_size() + 1);
             return {};
         },
         "vector::reserve"},
        {"any text", []() -> std::vector<ProcessRecord> { throw std::runtime_error("x y"); },
         "x y"},
        {"an exception without text", []() -> std::vector<ProcessRecord> { throw SilentError(); },
         "orvane_proclist_scan_async: unknown error"},
        {"not a standard exception", []() -> std::vector<ProcessRecord> { throw 42; },
         "orvane_proclist_scan_async: unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Nothing may escape from this call, not even the thrown int, which has no what() to read.
        const ScanOutcome outcome = run_scan(c.scan);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.records.empty());
    }
}

// Success is told by the empty error alone; the number of records says nothing about it.
TEST(RunScan, SuccessKeepsTheRecordsAndNoText) {
    const std::vector<ProcessRecord> records{{1, 0, "a", "", 2, 3, {}}, {4, 1, "b", "", 5, 6, {}}};
    const ScanOutcome outcome = run_scan([&] { return records; });
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.records, records);
    // An empty tree is a success too, not a failure.
    EXPECT_EQ(run_scan([] { return std::vector<ProcessRecord>{}; }).error, "");
}

}  // namespace
}  // namespace orvane::proclist
