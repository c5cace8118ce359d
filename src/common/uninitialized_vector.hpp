// A vector whose `resize` leaves the new elements of a trivial type unwritten.
//
// Zeroing a large array that a later pass writes whole costs a pass of its own, on one
// thread, and takes each page from the system in it; left unwritten, the pages are taken
// by the threads that write them, as they write.
//
//   vorn::common::UninitializedVector<std::int64_t> leads;
//   leads.resize(count);  // every element is written before it is read
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::common {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <typename U>
  explicit DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // Default-initialises: nothing is written for a trivial type.
  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};

template <typename T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace vorn::common
