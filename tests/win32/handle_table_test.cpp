// The handle table's lifetimes: an object closed while in use ends exactly once, with its last
// use, whether that use is a thread's first (held by a hazard) or a further one (counted).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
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

// An object that tells whether it is alive to a user holding it, and counts it when it ends
// while a user looks at it.
class Canary : public KernelObject {
public:
    struct Counts {
        std::atomic<int> ended{0};
        std::atomic<int> endedInUse{0};
    };

    explicit Canary(Counts& counts) : KernelObject(ObjectKind::Event), counts_(counts) {}
    ~Canary() override {
        if (users_.load() != 0) {
            counts_.endedInUse.fetch_add(1);
        }
        state_.store(kDead);
        counts_.ended.fetch_add(1);
    }

    // Looks at the object twice, as a call would during its use; false when it had ended.
    bool Alive() {
        users_.fetch_add(1);
        const bool alive = state_.load() == kAlive && state_.load() == kAlive;
        users_.fetch_sub(1);
        return alive;
    }

private:
    static constexpr std::uint64_t kAlive = 0xA11FE0A11FE0A11F;
    static constexpr std::uint64_t kDead = 0xDEADDEADDEADDEAD;

    Counts& counts_;
    std::atomic<int> users_{0};
    std::atomic<std::uint64_t> state_{kAlive};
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

// Several threads use handles and close them in a tight loop, each closed handle replaced by a
// new one: no object ends while a use of it holds it, and every object ends once.
TEST(HandleTableTest, NoObjectEndsWhileAUseHoldsItUnderUseAndCloseOnSeveralThreads) {
    constexpr int kHandles = 8; // few, so that uses and closes of one handle meet often
    constexpr int kThreads = 4;
    constexpr int kIterations = 100000;
    constexpr int kCloseEvery = 16;
    Canary::Counts counts;
    std::atomic<int> made{0};
    std::atomic<int> deadUses{0};
    auto make = [&] {
        made.fetch_add(1);
        return Table().Insert(std::make_shared<Canary>(counts));
    };
    auto check = [&](const HandleTable::Reference& reference) {
        if (reference && !static_cast<Canary*>(reference.get())->Alive()) {
            deadUses.fetch_add(1);
        }
    };
    std::array<std::atomic<HANDLE>, kHandles> handles;
    for (std::atomic<HANDLE>& handle : handles) {
        handle.store(make());
    }
    std::latch started(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            started.arrive_and_wait();
            for (int i = 0; i < kIterations; ++i) {
                std::atomic<HANDLE>& handle = handles[(i * 3 + t) % kHandles];
                if (i % kCloseEvery == t) {
                    Table().Remove(handle.exchange(make()));
                    continue;
                }
                const HandleTable::Reference outer = Table().Use(handle.load());
                check(outer);
                const HandleTable::Reference inner =
                    Table().Use(handles[(i + 1) % kHandles].load());
                check(inner);
                check(outer);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (std::atomic<HANDLE>& handle : handles) {
        Table().Remove(handle.load());
    }
    EXPECT_EQ(deadUses.load(), 0);
    EXPECT_EQ(counts.endedInUse.load(), 0);
    EXPECT_EQ(counts.ended.load(), made.load());
}

} // namespace
} // namespace kestrel::win32
