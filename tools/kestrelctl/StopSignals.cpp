// Stop signals through a thread that waits for them.
#include "StopSignals.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "Console.h"

namespace kestrel::tools {

namespace {

struct StopState {
    std::mutex lock;
    std::function<void()> handler;
    std::atomic<bool> requested{false};
    bool held = false;
    std::string heldMessage;
};

StopState& State() {
    static StopState state;
    return state;
}

// The first signal stops the step; a later one ends the program, unless stops are held: then
// every signal only says why the program goes on.
void OnStopSignal(int signal, bool first) {
    if (first)
        RequestStop();
    StopState& state = State();
    std::string message;
    {
        std::lock_guard guard(state.lock);
        if (!state.held) {
            if (!first)
                ::_exit(128 + signal);
            return;
        }
        message = state.heldMessage;
    }
    Fail(message);
}

} // namespace

void InstallStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Every thread started from now on inherits the mask, so only the waiting thread takes them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (bool first = true;; first = false) {
            int signal = 0;
            sigwait(&signals, &signal);
            OnStopSignal(signal, first);
        }
    }).detach();
}

void RequestStop() {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.requested = true;
    if (state.handler)
        state.handler();
}

bool StopRequested() {
    return State().requested.load();
}

void SetStopHandler(std::function<void()> handler) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.handler = std::move(handler);
}

void HoldLaterStops(std::string message) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.held = true;
    state.heldMessage = std::move(message);
}

void KeepRunningOnClosedOutput() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace kestrel::tools
