// Stop signals through a thread that waits for them.
#include "StopSignals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace kestrel::tools {

namespace {

struct StopState {
    std::mutex lock;
    std::function<void()> handler;
    std::atomic<bool> requested{false};
};

StopState& State() {
    static StopState state;
    return state;
}

void RequestStop() {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.requested = true;
    if (state.handler)
        state.handler();
}

} // namespace

void InstallStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Every thread started from now on inherits the mask, so only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        RequestStop();
        sigwait(&signals, &signal);
        ::_exit(128 + signal);
    }).detach();
}

bool StopRequested() {
    return State().requested.load();
}

void SetStopHandler(std::function<void()> handler) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.handler = std::move(handler);
}

} // namespace kestrel::tools
