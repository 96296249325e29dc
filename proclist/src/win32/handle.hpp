// A move-only owner of a Windows handle; both NULL and INVALID_HANDLE_VALUE mean "none".
#pragma once

#include <utility>

#include "win32/windows.hpp"

namespace orvane::proclist::win32 {

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(valid(h) ? h : nullptr) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_ != nullptr) {
            CloseHandle(h_);
            h_ = nullptr;
        }
    }

    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace orvane::proclist::win32
