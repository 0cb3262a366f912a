#pragma once

// COM without WRL: a holder for interface pointers and one handler class over a std::function, for the
// completion and event handlers WebView2 calls back.

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <new>
#include <utility>

namespace velmora::shell::win32 {

// Owns one reference of a COM interface pointer.
template <typename T>
class ComRef {
  public:
    ComRef() = default;
    // Takes over a reference the caller owns.
    explicit ComRef(T* owned) noexcept : ptr_(owned) {}
    ComRef(const ComRef& other) noexcept : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComRef() { reset(); }

    // A new reference to `borrowed`.
    [[nodiscard]] static ComRef share(T* borrowed) noexcept {
        if (borrowed != nullptr) {
            borrowed->AddRef();
        }
        return ComRef(borrowed);
    }

    void reset() noexcept {
        if (T* old = std::exchange(ptr_, nullptr)) {
            old->Release();
        }
    }
    // The address a COM call writes a new reference to; drops the current one first.
    [[nodiscard]] T** put() noexcept {
        reset();
        return &ptr_;
    }
    [[nodiscard]] T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // The same object under another interface, or an empty holder.
    template <typename U>
    [[nodiscard]] ComRef<U> as(const IID& iid) const noexcept {
        ComRef<U> other;
        if (ptr_ != nullptr && FAILED(ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.put())))) {
            other.reset();
        }
        return other;
    }

  private:
    T* ptr_ = nullptr;
};

template <typename Interface, const IID& Iid, typename Invoke>
class ComHandler;

// One completion or event handler: `Interface` has the single method Invoke(Args...), which calls the
// function. Reference counted like any COM object; made with make_handler.
template <typename Interface, const IID& Iid, typename... Args>
class ComHandler<Interface, Iid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final : public Interface {
  public:
    using Function = std::function<HRESULT(Args...)>;
    explicit ComHandler(Function function) : function_(std::move(function)) {}
    ComHandler(const ComHandler&) = delete;
    ComHandler& operator=(const ComHandler&) = delete;
    ComHandler(ComHandler&&) = delete;
    ComHandler& operator=(ComHandler&&) = delete;
    virtual ~ComHandler() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, Iid) || IsEqualIID(iid, IID_IUnknown)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (...) {
            // An exception must not cross into the web view's code.
            return E_FAIL;
        }
    }

  private:
    std::atomic<ULONG> count_{1};
    Function function_;
};

// A handler for `Interface` (whose identifier is `Iid`) calling `function`; the holder owns its one
// reference.
template <typename Interface, const IID& Iid, typename Function>
[[nodiscard]] ComRef<Interface> make_handler(Function&& function) {
    using Handler = ComHandler<Interface, Iid, decltype(&Interface::Invoke)>;
    return ComRef<Interface>(new Handler(typename Handler::Function(std::forward<Function>(function))));
}

// Frees a text a COM call allocated with CoTaskMemAlloc.
struct CoTaskText {
    LPWSTR text = nullptr;
    CoTaskText() = default;
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;
    ~CoTaskText() { CoTaskMemFree(text); }
};

}  // namespace velmora::shell::win32
