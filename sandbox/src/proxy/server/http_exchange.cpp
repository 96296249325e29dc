// The body buffers a thread keeps, the proxy's own 100 (Continue), and the join of an
// exchange's two directions.
#include "proxy/server/http_exchange.hpp"

#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace sbx::proxy {

namespace {

// Body buffers a thread keeps for its next exchanges.
constexpr std::size_t kSpareBodyBuffers = 4;

// Not inlined: a coroutine may resume on another thread, and the compiler must not carry one
// thread's address across a suspension.
[[gnu::noinline]] std::vector<std::unique_ptr<char[]>>& spare_body_buffers() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
}

}  // namespace

BodyBuffer::BodyBuffer() {
    auto& spare = spare_body_buffers();
    if (spare.empty()) {
        data_ = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    } else {
        data_ = std::move(spare.back());
        spare.pop_back();
    }
}

BodyBuffer::~BodyBuffer() {
    auto& spare = spare_body_buffers();
    if (spare.size() < kSpareBodyBuffers) {
        spare.push_back(std::move(data_));
    }
}

bool expects_continue(const RequestHead& head) {
    auto it = head.find(http::field::expect);
    return it != head.end() && boost::beast::iequals(it->value(), "100-continue");
}

AfterExchange after_exchange(Upload up, Download down) {
    if (up == Upload::ClientGone || down == Download::ClientGone) {
        return AfterExchange::Close;
    }
    switch (down) {
        case Download::Failed:
            return AfterExchange::AnswerFailure;
        case Download::Reusable:
            return up == Upload::Whole ? AfterExchange::KeepGoing : AfterExchange::Close;
        case Download::ClientGone:
        case Download::Cut:
        case Download::Closing:
            break;
    }
    return AfterExchange::Close;
}

}  // namespace sbx::proxy
