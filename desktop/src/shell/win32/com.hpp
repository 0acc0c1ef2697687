// A COM handler made from a function: IUnknown for its own identifier, and Invoke in slot 3.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <utility>

namespace win32 {

// Args are the Invoke parameters (two of them for every handler we implement).
template <typename A, typename B>
class Handler final : public IUnknown {
 public:
  using Fn = std::function<HRESULT(A, B)>;
  static Handler* Make(const GUID& iid, Fn fn) { return new Handler(iid, std::move(fn)); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // Slot 3. No exception may leave a callback.
  virtual HRESULT STDMETHODCALLTYPE Invoke(A a, B b) {
    try {
      return fn_(a, b);
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  Handler(const GUID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}
  ~Handler() = default;  // not virtual: a destructor in the table would move the slots after it
  GUID iid_;
  Fn fn_;
  std::atomic<ULONG> refs_{1};
};

// An owned reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // takes a reference
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    *this = Ref();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }
  // Another interface of the same object, or none.
  template <typename U>
  Ref<U> As(const GUID& iid) const {
    Ref<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace win32
