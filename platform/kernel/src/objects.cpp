// Framework objects, typed contexts, the request gate, the verifier and injected failures.
#include "framework.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <machine/machine.h>

namespace kestrel::kernel {

namespace {

std::mutex verifierMutex;
test::VerifierHandler verifierHandler;

std::array<std::atomic<NTSTATUS>, static_cast<std::size_t>(test::Routine::Count)> injected{};

} // namespace

void VerifierReport(const std::string& report) {
    test::VerifierHandler handler;
    {
        std::lock_guard lock(verifierMutex);
        handler = verifierHandler;
    }
    if (handler) {
        handler(report);
        return;
    }
    std::fprintf(stderr, "kestrel kernel: framework verifier: %s\n", report.c_str());
    std::abort();
}

NTSTATUS TakeInjectedFailure(test::Routine routine) {
    return injected[static_cast<std::size_t>(routine)].exchange(STATUS_SUCCESS);
}

namespace test {

VerifierHandler SetVerifierHandler(VerifierHandler handler) {
    std::lock_guard lock(verifierMutex);
    std::swap(handler, verifierHandler);
    return handler;
}

void FailNextCall(Routine routine, std::int32_t status) {
    injected[static_cast<std::size_t>(routine)].store(status);
}

} // namespace test

NTSTATUS FxObject::Initialize(const WDF_OBJECT_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
        return STATUS_SUCCESS;
    }
    if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    attributes_ = std::make_unique<Attributes>();
    Attributes* taken = attributes_.get();
    taken->cleanup = attributes->EvtCleanupCallback;
    taken->destroy = attributes->EvtDestroyCallback;
    if (attributes->ContextTypeInfo != nullptr) {
        const WDF_OBJECT_CONTEXT_TYPE_INFO* type = attributes->ContextTypeInfo;
        if (type->UniqueType != nullptr) {
            type = type->UniqueType;
        }
        std::size_t size = type->ContextSize;
        if (attributes->ContextSizeOverride != 0) {
            if (attributes->ContextSizeOverride < size) {
                return STATUS_INVALID_PARAMETER;
            }
            size = attributes->ContextSizeOverride;
        }
        const std::size_t units = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        taken->context = std::make_unique<std::max_align_t[]>(units == 0 ? 1 : units);
        // Every byte zero, padding included: the framework zero-fills context space.
        std::memset(static_cast<void*>(taken->context.get()), 0,
                    (units == 0 ? 1 : units) * sizeof(std::max_align_t));
        taken->contextType = type;
    }
    return STATUS_SUCCESS;
}

void FxObject::Cleanup() {
    if (!cleanedUp_) {
        cleanedUp_ = true;
        if (attributes_ != nullptr && attributes_->cleanup != nullptr) {
            attributes_->cleanup(Handle());
        }
    }
}

void ReportWrongHandle(const FxObject* object, const char* routine) {
    VerifierReport(std::string(routine) + ": handle " +
                   (object == nullptr ? std::string("NULL") : std::string("of another type")));
}

bool Idle(const RequestGate::ThreadRecord& record) {
    return record.request.load(std::memory_order_acquire) == nullptr &&
           record.held.load(std::memory_order_acquire) == 0;
}

bool RequestGate::Enter(FxRequest* request, std::size_t& slot) {
    ThreadRecord& record = GateRecords::Mine();
    if (record.request.load(std::memory_order_relaxed) != nullptr) {
        return EnterSlot(request, slot);
    }
    record.gate.store(this, std::memory_order_relaxed);
    record.request.store(request, std::memory_order_release);
    concurrency::LightBarrier();
    if (!open_.load(std::memory_order_acquire)) {
        LeaveRecord(record);
        return false;
    }
    slot = kThreadRecord;
    return true;
}

void RequestGate::Leave(std::size_t slot, FxRequest* request) {
    if (slot == kThreadRecord) {
        LeaveRecord(GateRecords::Mine());
    } else {
        LeaveSlot(slot, request);
    }
}

void RequestGate::LeaveRecord(ThreadRecord& record) {
    record.request.store(nullptr, std::memory_order_release);
    concurrency::LightBarrier();
    // A Close that saw the request still in flight may be showing it to stop: the request stays
    // alive until it is let go.
    for (unsigned held; (held = record.held.load(std::memory_order_acquire)) != 0;) {
        record.held.wait(held, std::memory_order_acquire);
    }
}

bool RequestGate::EnterSlot(FxRequest* request, std::size_t& slot) {
    // Requests live on their threads' stacks, megabytes apart: a hash of the address spreads
    // the threads over the slots without any per-thread state.
    const auto mine = reinterpret_cast<std::uintptr_t>(request);
    const std::size_t hint = static_cast<std::size_t>(((mine >> 12) * 0x9E3779B97F4A7C15u) >> 32);
    for (;;) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            const std::size_t index = (hint + i) % kSlots;
            std::uintptr_t expected = 0;
            if (slots_[index].value.compare_exchange_strong(expected, mine)) {
                if (!open_.load(std::memory_order_seq_cst)) {
                    LeaveSlot(index, request);
                    return false;
                }
                slot = index;
                return true;
            }
        }
        if (!IsOpen()) {
            return false;
        }
        // More requests in flight on this device than slots: let one of them finish.
        std::this_thread::yield();
    }
}

void RequestGate::LeaveSlot(std::size_t slot, FxRequest* request) {
    std::atomic<std::uintptr_t>& value = slots_[slot].value;
    const auto mine = reinterpret_cast<std::uintptr_t>(request);
    for (;;) {
        std::uintptr_t expected = mine;
        if (value.compare_exchange_strong(expected, 0)) {
            // Only a Close waits for a slot to empty, and it closes the gate before it looks:
            // with the gate still open after the slot was emptied, no Close saw this request.
            if (!open_.load(std::memory_order_seq_cst)) {
                value.notify_all();
            }
            return;
        }
        // Pinned while Plug and Play shows the request to the queue's stop callback.
        value.wait(expected);
    }
}

DeviceNode::DeviceNode(std::uint32_t cardIndex, machine::Card& card)
    : cardIndex(cardIndex), card(card) {
    wdmDevice.Type = 3;
    wdmDevice.Size = sizeof(DEVICE_OBJECT);
    wdmDevice.DeviceType = FILE_DEVICE_UNKNOWN;
    wdmDevice.StackSize = 1;
}

DeviceNode::~DeviceNode() = default;

} // namespace kestrel::kernel
