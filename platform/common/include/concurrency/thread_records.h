// One record of type Record for each thread that asks for one, for state a thread publishes to
// others without a lock: any thread may read them all. What else may write a record is the
// user's rule (the request gate's Close marks records it holds). Records are never freed: a
// thread that ends hands its record on to the next thread that asks, once it is idle. A thread's
// one record serves all users of the type alike (every request gate, say), so a reader must not
// take a record's change for the end of what it looked for there.
#pragma once

#include <atomic>

namespace kestrel::concurrency {

// Record: default-constructible; Idle(record) tells whether a record may go to another thread.
template <typename Record> class ThreadRecords {
    struct Node {
        Record record;
        std::atomic<bool> taken{true};
        Node* next = nullptr;
    };

public:
    // The calling thread's record.
    static Record& Mine() {
        if (Node* node = mine_) [[likely]] {
            return node->record;
        }
        return Register();
    }

    // Calls visit for every record handed out so far, taken or not.
    template <typename Visit> static void ForEach(Visit&& visit) {
        for (Node* node = head_.load(std::memory_order_acquire); node != nullptr;
             node = node->next) {
            visit(node->record);
        }
    }

private:
    // Gives the thread's record back when the thread ends, unless it is still in use.
    struct Owner {
        ~Owner() {
            if (mine_ != nullptr && Idle(mine_->record)) {
                mine_->taken.store(false, std::memory_order_release);
            }
            mine_ = nullptr;
        }
    };

    static Record& Register() {
        static thread_local Owner owner;
        Node* node = nullptr;
        for (Node* candidate = head_.load(std::memory_order_acquire); candidate != nullptr;
             candidate = candidate->next) {
            bool expected = false;
            if (candidate->taken.compare_exchange_strong(expected, true,
                                                         std::memory_order_acquire)) {
                node = candidate;
                break;
            }
        }
        if (node == nullptr) {
            node = new Node; // kept for the life of the process
            node->next = head_.load(std::memory_order_relaxed);
            while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                                std::memory_order_relaxed)) {
            }
        }
        mine_ = node;
        return node->record;
    }

    static inline std::atomic<Node*> head_{nullptr};
    // Static TLS: the users are loaded with the program, and this is read on every fast path.
    [[gnu::tls_model("initial-exec")]] static inline thread_local Node* mine_ = nullptr;
};

} // namespace kestrel::concurrency
