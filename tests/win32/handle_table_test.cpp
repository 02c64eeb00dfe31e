// The handle table's lifetimes: an object closed while in use ends exactly once, with its last
// use, whether that use is a thread's first (held by a hazard) or a further one (counted).
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "handle_table.h"
#include "internal.h"

namespace kestrel::win32 {
namespace {

class Tracked : public KernelObject {
public:
    explicit Tracked(std::atomic<int>& ended) : KernelObject(ObjectKind::Event), ended_(ended) {}
    ~Tracked() override { ended_.fetch_add(1); }

private:
    std::atomic<int>& ended_;
};

HandleTable& Table() {
    return HandleTable::Instance();
}

TEST(HandleTableTest, AClosedHandleEndsItsObjectWithItsLastUseOnly) {
    struct Case {
        const char* name;
        bool nested;        // a second use on the same thread, counted
        bool innerEndsLast; // the nested use ends after the first
    };
    const Case cases[] = {
        {"one use", false, false},
        {"nested use ends first", true, false},
        {"nested use ends last", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> ended{0};
        const HANDLE handle = Table().Insert(std::make_shared<Tracked>(ended));
        auto first = std::make_unique<HandleTable::Reference>(Table().Use(handle));
        ASSERT_TRUE(*first);
        std::unique_ptr<HandleTable::Reference> second;
        if (c.nested) {
            second = std::make_unique<HandleTable::Reference>(Table().Use(handle));
            ASSERT_TRUE(*second);
        }
        Table().Remove(handle);
        EXPECT_FALSE(Table().Use(handle));
        EXPECT_EQ(ended.load(), 0);
        if (c.nested) {
            (c.innerEndsLast ? first : second).reset();
            EXPECT_EQ(ended.load(), 0);
        }
        first.reset();
        second.reset();
        EXPECT_EQ(ended.load(), 1);
    }
}

TEST(HandleTableTest, AUseOnAnotherThreadKeepsTheObjectUntilItEnds) {
    std::atomic<int> ended{0};
    const HANDLE handle = Table().Insert(std::make_shared<Tracked>(ended));
    std::latch used(1);
    std::latch closed(1);
    std::thread user([&] {
        HandleTable::Reference reference = Table().Use(handle);
        EXPECT_TRUE(reference);
        used.count_down();
        closed.wait();
        EXPECT_NE(reference.get(), nullptr);
    });
    used.wait();
    Table().Remove(handle);
    EXPECT_EQ(ended.load(), 0);
    closed.count_down();
    user.join();
    EXPECT_EQ(ended.load(), 1);
}

// Threads use handles, one or two at a time, while others close them: every object ends once,
// and none while a use of it runs.
TEST(HandleTableTest, ObjectsClosedUnderConcurrentUseEndOnceEach) {
    constexpr int kHandles = 64;
    constexpr int kUsers = 3;
    std::atomic<int> ended{0};
    std::vector<HANDLE> handles;
    for (int i = 0; i < kHandles; ++i) {
        handles.push_back(Table().Insert(std::make_shared<Tracked>(ended)));
    }
    std::atomic<bool> done{false};
    std::latch started(kUsers);
    std::vector<std::thread> users;
    for (int t = 0; t < kUsers; ++t) {
        users.emplace_back([&, t] {
            started.count_down();
            for (unsigned i = t; !done.load(); i += 7) {
                HandleTable::Reference outer = Table().Use(handles[i % kHandles]);
                HandleTable::Reference inner = Table().Use(handles[(i + 1) % kHandles]);
                for (const HandleTable::Reference* r : {&outer, &inner}) {
                    if (*r) {
                        EXPECT_EQ(r->get()->Kind(), ObjectKind::Event);
                    }
                }
            }
        });
    }
    started.wait();
    for (HANDLE handle : handles) {
        Table().Remove(handle);
    }
    done.store(true);
    for (std::thread& user : users) {
        user.join();
    }
    EXPECT_EQ(ended.load(), kHandles);
}

} // namespace
} // namespace kestrel::win32
