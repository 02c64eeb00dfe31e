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
    std::string heldNotice; // not empty while the signals are held
    std::atomic<bool> requested{false};
    std::atomic<int> signal{SIGINT};
};

// Never destroyed: the detached signal thread may still use it while the program ends.
StopState& State() {
    static StopState& state = *new StopState;
    return state;
}

void WriteNotice(const std::string& notice) {
    std::size_t done = 0;
    while (done < notice.size()) {
        const ssize_t n = ::write(STDERR_FILENO, notice.data() + done, notice.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The first signal stops the step; a later one ends the program, unless the signals are held:
// then every signal only says why the program goes on.
void OnStopSignal(int signal) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.signal = signal;
    const bool first = !state.requested.exchange(true);
    if (!state.heldNotice.empty()) {
        WriteNotice(state.heldNotice);
    } else if (!first) {
        EndByStopSignal();
    }
    if (first && state.handler)
        state.handler();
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
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) == 0)
                OnStopSignal(signal);
        }
    }).detach();
}

void RequestStop() {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    if (!state.requested.exchange(true) && state.handler)
        state.handler();
}

bool StopRequested() {
    return State().requested.load();
}

void SetStopHandler(std::function<void()> handler) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.handler = std::move(handler);
    if (state.handler && state.requested && state.heldNotice.empty())
        state.handler();
}

void EndByStopSignal() {
    ::_exit(128 + State().signal.load());
}

void HoldStopSignals(const std::string& notice) {
    StopState& state = State();
    std::lock_guard guard(state.lock);
    state.heldNotice = notice;
    state.handler = nullptr;
}

namespace {
std::atomic<bool> g_keepsRunningOnClosedOutput{false};
} // namespace

void KeepRunningOnClosedOutput() {
    std::signal(SIGPIPE, SIG_IGN);
    g_keepsRunningOnClosedOutput = true;
}

bool KeepsRunningOnClosedOutput() {
    return g_keepsRunningOnClosedOutput;
}

} // namespace kestrel::tools
