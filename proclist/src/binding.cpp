// The Node-API face of the scanner: one export that scans the host's tree on a worker thread
// of the host and settles a promise with the records back on the JavaScript thread.
#include <napi.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scan.hpp"
#include "system.hpp"

namespace orvane::proclist {

namespace {

Napi::Array to_js(Napi::Env env, const std::vector<ProcessRecord>& records) {
    Napi::Array out = Napi::Array::New(env);
    uint32_t index = 0;
    for (const ProcessRecord& r : records) {
        Napi::Array item = Napi::Array::New(env, 7);
        item.Set(0u, Napi::Number::New(env, static_cast<double>(r.pid)));
        item.Set(1u, Napi::Number::New(env, static_cast<double>(r.ppid)));
        item.Set(2u, Napi::String::New(env, r.name));
        item.Set(3u, Napi::String::New(env, r.reserved_text));
        item.Set(4u, Napi::Number::New(env, static_cast<double>(r.cpu_time_ms)));
        item.Set(5u, Napi::Number::New(env, static_cast<double>(r.working_set_mib)));
        Napi::Array list = Napi::Array::New(env);
        for (uint32_t i = 0; i < r.reserved_list.size(); ++i) {
            list.Set(i, Napi::String::New(env, r.reserved_list[i]));
        }
        item.Set(6u, list);
        out.Set(index++, item);
    }
    return out;
}

// One call: Execute runs on a worker thread and touches no JavaScript value; OnOK and OnError
// run on the JavaScript thread. The base class deletes the worker after either.
class ScanWorker : public Napi::AsyncWorker {
  public:
    ScanWorker(Napi::Env env, std::uint32_t root)
        : Napi::AsyncWorker(env),  // a new resource object, resource name "generic"
          root_(root),
          deferred_(Napi::Promise::Deferred::New(env)) {}

    Napi::Promise promise() const { return deferred_.Promise(); }

  protected:
    void Execute() override {
        ScanOutcome outcome = run_scan([this] { return scan_process_tree(root_); });
        if (outcome.error.empty()) {
            records_ = std::move(outcome.records);
        } else {
            SetError(outcome.error);
        }
    }

    void OnOK() override { deferred_.Resolve(to_js(Env(), records_)); }

    void OnError(const Napi::Error& error) override { deferred_.Reject(error.Value()); }

  private:
    std::uint32_t root_;
    Napi::Promise::Deferred deferred_;
    std::vector<ProcessRecord> records_;
};

Napi::Value scan_async(const Napi::CallbackInfo& info) {
    // Arguments and receiver are ignored by design.
    auto worker = std::make_unique<ScanWorker>(info.Env(), current_process_id());
    Napi::Promise promise = worker->promise();
    worker->Queue();         // throws on failure, and the worker is freed with the unique_ptr
    (void)worker.release();  // from here on the host owns it until its completion has run
    return promise;
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
    exports.Set(Napi::String::New(env, "orvane_proclist_scan_async"),
                Napi::Function::New(env, scan_async));
    return exports;
}

}  // namespace

}  // namespace orvane::proclist

namespace {
Napi::Object register_proclist(Napi::Env env, Napi::Object exports) {
    return orvane::proclist::init(env, exports);
}
}  // namespace

NODE_API_MODULE(orvane_proclist, register_proclist)
