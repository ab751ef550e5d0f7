#pragma once
// An owning handle for one WebGPU object: it holds one reference, copying
// adds one (wgpu*AddRef) and destruction gives it back (wgpu*Release).
// Aliases for every object (Device, Buffer, ...) are in handles.h.

#include <utility>

namespace tarnwick::webgpu {

template <class Raw, void (*AddRef)(Raw), void (*ReleaseRef)(Raw)>
class Handle {
 public:
  using raw_type = Raw;

  Handle() noexcept = default;

  // Takes over the reference that a wgpu*Create* call or a callback gave.
  static Handle adopt(Raw raw) noexcept { return Handle(raw); }

  // Adds a reference of our own to an object that someone else owns.
  static Handle retain(Raw raw) noexcept {
    if (raw != nullptr) AddRef(raw);
    return Handle(raw);
  }

  Handle(const Handle& other) noexcept : raw_(other.raw_) {
    if (raw_ != nullptr) AddRef(raw_);
  }
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}

  Handle& operator=(const Handle& other) noexcept {
    if (this != &other) {
      if (other.raw_ != nullptr) AddRef(other.raw_);
      reset();
      raw_ = other.raw_;
    }
    return *this;
  }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }

  ~Handle() { reset(); }

  // Gives back our reference; the handle is empty afterwards.
  void reset() noexcept {
    if (raw_ != nullptr) ReleaseRef(std::exchange(raw_, nullptr));
  }

  // Hands our reference to the caller, who must release it.
  [[nodiscard]] Raw detach() noexcept { return std::exchange(raw_, nullptr); }

  // The object, still owned by this handle.
  Raw get() const noexcept { return raw_; }

  explicit operator bool() const noexcept { return raw_ != nullptr; }

  friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.raw_ == b.raw_; }

 private:
  explicit Handle(Raw raw) noexcept : raw_(raw) {}

  Raw raw_ = nullptr;
};

}  // namespace tarnwick::webgpu
