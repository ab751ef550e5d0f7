#pragma once
// State that a game and the systems of its schedule share on one thread: a
// reference-counted cell with one borrower at a time. Every use borrows the
// cell for the length of one call; a second borrow while the first is held
// is a broken internal rule and ends the run. No locks: main thread only.

#include <memory>
#include <utility>

#include "tarnwick/base/fatal.h"

namespace tarnwick {

template <class T>
class SharedCell;

// The one borrower's access; the cell is free again when it goes.
template <class T>
class CellBorrow {
 public:
  CellBorrow(CellBorrow&& other) noexcept : value_(std::exchange(other.value_, nullptr)), flag_(other.flag_) {}
  CellBorrow& operator=(CellBorrow&&) = delete;
  CellBorrow(const CellBorrow&) = delete;
  CellBorrow& operator=(const CellBorrow&) = delete;
  ~CellBorrow() {
    if (value_ != nullptr) *flag_ = false;
  }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T& get() const { return *value_; }

 private:
  friend class SharedCell<T>;
  CellBorrow(T* value, bool* flag) : value_(value), flag_(flag) {}

  T* value_;
  bool* flag_;
};

template <class T>
class SharedCell {
 public:
  // A new cell holding T made from the arguments.
  template <class... Args>
  static SharedCell make(Args&&... args) {
    SharedCell cell;
    cell.box_ = std::make_shared<Box>(std::forward<Args>(args)...);
    return cell;
  }

  // Borrows the value until the returned guard goes. Ends the run when the
  // cell is borrowed already, or is an empty (moved-from) handle.
  CellBorrow<T> borrow() const {
    if (!box_) fatal("a shared cell is borrowed only through a handle that holds one");
    if (box_->borrowed) fatal("a shared cell has one borrower at a time");
    box_->borrowed = true;
    return CellBorrow<T>(&box_->value, &box_->borrowed);
  }

  bool borrowed() const { return box_ && box_->borrowed; }
  // Handles sharing the cell, this one included; 0 for an empty handle.
  long use_count() const { return box_.use_count(); }
  explicit operator bool() const { return static_cast<bool>(box_); }

 private:
  struct Box {
    template <class... Args>
    explicit Box(Args&&... args) : value(std::forward<Args>(args)...) {}
    T value;
    bool borrowed = false;
  };
  std::shared_ptr<Box> box_;
};

}  // namespace tarnwick
