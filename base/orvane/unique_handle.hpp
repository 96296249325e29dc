// A move-only owner of an OS handle, one template for every kind (Windows handles, file
// descriptors). A traits struct says what the kind's handles are:
//   using value_type;               the raw handle
//   static value_type none();       what an empty owner holds
//   static bool valid(value_type);  whether a value names a handle to close
//   static void close(value_type);  releases a valid handle
// An owner given a value that is not valid holds none(), so there is one empty state.
#pragma once

#include <utility>

namespace orvane {

template <class Traits>
class UniqueHandle {
  public:
    using value_type = typename Traits::value_type;

    UniqueHandle() = default;
    explicit UniqueHandle(value_type h) : h_(checked(h)) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset(o.release());
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    value_type get() const { return h_; }
    explicit operator bool() const { return Traits::valid(h_); }
    [[nodiscard]] value_type release() { return std::exchange(h_, Traits::none()); }
    void reset(value_type h = Traits::none()) {
        if (Traits::valid(h_)) {
            Traits::close(h_);
        }
        h_ = checked(h);
    }

    static bool valid(value_type h) { return Traits::valid(h); }

  private:
    static value_type checked(value_type h) { return Traits::valid(h) ? h : Traits::none(); }

    value_type h_ = Traits::none();
};

}  // namespace orvane
