/*
 * Exercises ComObject's reference counting and interface lookup together with ComPtr's ownership
 * rules, using one class that implements two interfaces. The object sets a caller-owned flag in
 * its destructor, so each test can check both the count along the way and that the last release
 * destroys the object. The first test follows identity and refused lookups, the second follows
 * copies, moves, attach and detach, and the third stresses the count from several threads.
 */
#include "loomcan/opc/com/unknown.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace loomcan::com {
namespace {

struct IFoo : IUnknown {
    static constexpr IID kIid = guidLiteral("{11111111-2222-3333-4444-555555555555}");
    virtual int foo() = 0;
};
struct IBar : IUnknown {
    static constexpr IID kIid = guidLiteral("{11111111-2222-3333-4444-666666666666}");
    virtual int bar() = 0;
};
// FooBar does not implement this interface, so it drives the refusal path of a lookup.
struct IOther : IUnknown {
    static constexpr IID kIid = guidLiteral("{11111111-2222-3333-4444-777777777777}");
};

class FooBar final : public ComObject<IFoo, IBar> {
public:
    explicit FooBar(bool* destroyed) : m_destroyed(destroyed) {}
    int foo() override { return 1; }
    int bar() override { return 2; }

private:
    // Private, so a test cannot delete the object directly; it goes away when its count reaches
    // zero. The flag must outlive the object because it is written here.
    ~FooBar() override { *m_destroyed = true; }
    bool* m_destroyed;
};

TEST(ComObject, AnswersItsInterfacesWithOneIdentity) {
    bool destroyed = false;
    ComPtr<FooBar> object = makeComObject<FooBar>(&destroyed);
    EXPECT_EQ(object->refCount(), 1u);

    ComPtr<IBar> bar = object.as<IBar>();
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->bar(), 2);
    EXPECT_EQ(object->refCount(), 2u);

    // IUnknown asked through either interface is the same pointer.
    ComPtr<IUnknown> viaBar = bar.as<IUnknown>();
    // IFoo and IBar each bring their own IUnknown base, so this path starts from a different
    // subobject than bar does. The temporary ComPtr gives its reference back at the end of the
    // statement.
    ComPtr<IUnknown> viaFoo = ComPtr<IFoo>(object.get()).as<IUnknown>();
    EXPECT_EQ(viaBar, viaFoo);
    EXPECT_EQ(viaBar.get(), object->unknown());
    EXPECT_EQ(viaBar.as<IFoo>()->foo(), 1);

    HRESULT hr = S_OK;
    EXPECT_FALSE(object.as<IOther>(&hr));
    EXPECT_EQ(hr, E_NOINTERFACE);
    // Starts non-null so that the check below proves a failed lookup clears the output.
    void* out = &hr;
    EXPECT_EQ(bar->QueryInterface(IOther::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(bar->QueryInterface(IFoo::kIid, nullptr), E_POINTER);

    EXPECT_EQ(object->refCount(), 4u);  // object, bar, viaBar, viaFoo
    viaBar.reset();
    viaFoo.reset();
    object.reset();
    EXPECT_FALSE(destroyed);
    // With the other pointers gone, bar alone holds the object: AddRef goes from 1 to 2 and
    // Release back to 1.
    EXPECT_EQ(bar->AddRef(), 2u);
    EXPECT_EQ(bar->Release(), 1u);
    bar.reset();
    EXPECT_TRUE(destroyed);
}

TEST(ComPtr, CountsCopiesMovesAndAttach) {
    bool destroyed = false;
    FooBar* raw = new FooBar(&destroyed);  // count 1, owned by `owner` below
    ComPtr<IFoo> owner = ComPtr<IFoo>::attach(raw);
    {
        ComPtr<IFoo> copy = owner;
        ComPtr<IFoo> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(raw->refCount(), 2u);
        ComPtr<IFoo> assigned;
        assigned = moved;
        EXPECT_EQ(raw->refCount(), 3u);
        // detach gives up the pointer without releasing it, so the count stays 3 and the explicit
        // Release below is needed to balance it.
        IFoo* detached = assigned.detach();
        EXPECT_EQ(raw->refCount(), 3u);
        detached->Release();
    }
    EXPECT_EQ(raw->refCount(), 1u);
    ComPtr<IUnknown> base = owner;  // a converted copy holds its own reference
    EXPECT_EQ(raw->refCount(), 2u);
    base = std::move(owner);  // moving hands the reference over
    EXPECT_FALSE(owner);
    EXPECT_EQ(raw->refCount(), 1u);
    base = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(ComObject, CountsReferencesAcrossThreads) {
    bool destroyed = false;
    ComPtr<FooBar> object = makeComObject<FooBar>(&destroyed);
    std::vector<std::thread> threads;
    // Four threads each take and drop two references 50,000 times; a lost update would leave the
    // final count different from 1 or destroy the object early.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50'000; ++i) {
                ComPtr<IBar> b = object.as<IBar>();
                ComPtr<IBar> copy = b;
            }
        });
    }
    // Joining first ensures no thread still uses object when the count is read and the pointer is
    // reset.
    for (auto& t : threads) t.join();
    EXPECT_EQ(object->refCount(), 1u);
    object.reset();
    EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace loomcan::com
