#pragma once
// IUnknown-style objects: interfaces are abstract structs deriving from IUnknown with a
// static `kIid`; an object implements several by deriving from ComObject<I1, I2, ...>.
// The reference count starts at 1 with the creator; the last Release deletes the object.

#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "loomcan/opc/com/guid.h"
#include "loomcan/opc/com/hresult.h"

namespace loomcan::com {

struct IUnknown {
    static constexpr const IID& kIid = IID_IUnknown;
    // On success *ppv holds an added reference; on failure it is null.
    virtual HRESULT QueryInterface(const IID& iid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    IUnknown() = default;
    IUnknown(const IUnknown&) = default;
    IUnknown& operator=(const IUnknown&) = default;
    virtual ~IUnknown() = default;  // objects go through Release, never delete on an interface
};

template <class I>
concept ComInterface = std::is_base_of_v<IUnknown, I> && requires {
    { I::kIid } -> std::convertible_to<const IID&>;
};

// Reference counting and QueryInterface for an object implementing `Interfaces...`. The
// counts are atomic, so references may be taken and dropped on any thread.
template <ComInterface First, ComInterface... Rest>
class ComObject : public First, public Rest... {
public:
    ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

    ULONG Release() override {
        const ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT QueryInterface(const IID& iid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = findInterface(iid);
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // The IUnknown identity of the object (the same pointer for every interface asked).
    IUnknown* unknown() noexcept { return static_cast<First*>(this); }

    ULONG refCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

protected:
    virtual ~ComObject() = default;

    // The interface pointer for `iid`, or null. The default answers IUnknown and each of the
    // listed interfaces; override to answer more (base interfaces, tear-offs) and call this.
    virtual void* findInterface(const IID& iid) noexcept {
        if (iid == IID_IUnknown) return unknown();
        void* found = nullptr;
        ((found == nullptr && iid == First::kIid ? (found = static_cast<First*>(this)) : nullptr), ...,
         (found == nullptr && iid == Rest::kIid ? (found = static_cast<Rest*>(this)) : nullptr));
        return found;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// Owns one reference to a COM object.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference to `p`.
    explicit ComPtr(T* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    // Takes over the reference the caller holds (no AddRef).
    static ComPtr attach(T* p) noexcept {
        ComPtr r;
        r.m_p = p;
        return r;
    }
    ComPtr(const ComPtr& o) noexcept : ComPtr(o.m_p) {}
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> ComPtr(ComPtr<U> o)
    noexcept : m_p(o.detach()) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() noexcept {
        if (T* p = std::exchange(m_p, nullptr)) p->Release();
    }
    // Gives up the reference without Release.
    [[nodiscard]] T* detach() noexcept { return std::exchange(m_p, nullptr); }
    // For out-parameters: drops the current reference and returns where to store a new one.
    T** put() noexcept {
        reset();
        return &m_p;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.m_p == b.m_p; }

    // QueryInterface for U; an empty pointer when the object does not have it.
    template <ComInterface U>
    ComPtr<U> as(HRESULT* result = nullptr) const noexcept {
        ComPtr<U> out;
        const HRESULT hr = m_p ? m_p->QueryInterface(U::kIid, out.putVoid()) : E_POINTER;
        if (result) *result = hr;
        return out;
    }

private:
    T* m_p = nullptr;
};

// Creates an object with its first reference owned by the returned pointer.
template <class T, class... Args>
ComPtr<T> makeComObject(Args&&... args) {
    return ComPtr<T>::attach(new T(std::forward<Args>(args)...));
}

}  // namespace loomcan::com
