// std::initializer_list: the language requires this name for brace lists. The kernel's own on
// both builds: its sources see no C++ library. The layout (the first element, then the count)
// is the one both compilers build lists in, and the library's.
#pragma once

#include <stddef.h>

namespace std {
template <typename E>
class initializer_list {
public:
    using value_type = E;
    using size_type = size_t;
    using const_iterator = const E*;

    constexpr initializer_list() noexcept : first_(nullptr), len_(0) {}
    constexpr size_t size() const noexcept { return len_; }
    constexpr const E* begin() const noexcept { return first_; }
    constexpr const E* end() const noexcept { return first_ + len_; }

private:
    // The compiler builds the list through this constructor.
    constexpr initializer_list(const E* first, size_t len) noexcept : first_(first), len_(len) {}
    const E* first_;
    size_t len_;
};
}  // namespace std
