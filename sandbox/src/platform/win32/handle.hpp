// A move-only owner of a Windows handle; both NULL and INVALID_HANDLE_VALUE mean "none".
#pragma once

#include <utility>

#include "platform/win32/windows.hpp"

namespace sbx::platform::win32 {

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
    [[nodiscard]] HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) {
            // Keep the caller's GetLastError() intact.
            DWORD saved = GetLastError();
            CloseHandle(h_);
            SetLastError(saved);
        }
        h_ = valid(h) ? h : nullptr;
    }

    static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace sbx::platform::win32
