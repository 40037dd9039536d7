// Cow<T>: a value shared between copies until one of them changes it.
//
// Threads hold their messages as Cow<Message>, so that copying a thread (which the store does
// before every change) copies pointers, and a message that a change did not touch is recognised
// by identity when the store looks for what to write.
#pragma once

#include <memory>
#include <utility>

namespace quorbelin {

template <class T>
class Cow {
 public:
  Cow() : ptr_(std::make_shared<T>()) {}
  Cow(T value) : ptr_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit on purpose

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  const T& get() const { return *ptr_; }

  // A reference that may be changed. The value is copied first unless this Cow is its only holder,
  // so no other copy ever sees the change.
  T& mut() {
    if (ptr_.use_count() != 1) {
      ptr_ = std::make_shared<T>(*ptr_);
    } else {
      // The count is read without ordering, so a holder on another thread that has just dropped
      // its share may still have been reading the value. Taking and dropping a share of our own
      // changes the count, which orders this change after that holder's reads.
      std::shared_ptr<T> ordered = ptr_;
    }
    return *ptr_;
  }

  // True when both hold the very same value object (cheap; implies equality).
  bool same(const Cow& other) const { return ptr_ == other.ptr_; }

  // A Cow that reads `owner`'s value without taking a share of it: making it, copying it and
  // dropping it touch no reference count, and `mut` always copies the value first. For a working
  // copy of a long list that lives shorter than the list it was made from, so that making it does
  // not touch every value of the list. Only the list's owner may let it outlive the list, by
  // handing the share over with `adopt`.
  static Cow borrowing(const Cow& owner) { return Cow(std::shared_ptr<T>(std::shared_ptr<T>(), owner.ptr_.get())); }
  bool borrowed() const { return ptr_ != nullptr && ptr_.use_count() == 0; }
  // Takes over `owner`'s share of the same value (`owner` is left empty), or shares it.
  void adopt(Cow&& owner) { ptr_ = std::move(owner.ptr_); }
  void adopt(const Cow& owner) { ptr_ = owner.ptr_; }

  friend bool operator==(const Cow& a, const Cow& b) { return a.ptr_ == b.ptr_ || *a.ptr_ == *b.ptr_; }

 private:
  explicit Cow(std::shared_ptr<T> ptr) : ptr_(std::move(ptr)) {}

  // The value object itself is never const, so the one holder may change it in place; every other
  // way in hands out const access only.
  std::shared_ptr<T> ptr_;
};

}  // namespace quorbelin
