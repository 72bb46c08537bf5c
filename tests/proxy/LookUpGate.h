#pragma once
// A gate that a test's name resolver passes through, so that a test can hold
// look-ups in flight and see what other threads can do meanwhile.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace lookup_test {

// How long a test waits for look-ups to arrive at the gate or for a step
// that should not be blocked; only ever reached when the code is wrong.
constexpr std::chrono::seconds kBound{10};
// How long a look-up stays held at most. Well past kBound, so that a step
// blocked by a held look-up is seen as blocked before the look-up gives up.
constexpr std::chrono::seconds kHoldBound{60};

class LookUpGate {
public:
    ~LookUpGate() { ReleaseAll(); }

    // While holding, every look-up that arrives waits until ReleaseHeld;
    // look-ups that arrive while not holding pass at once.
    void HoldArrivals(bool hold)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_holding = hold;
    }

    // Lets every look-up held so far go on.
    void ReleaseHeld()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_releases;
        m_changed.notify_all();
    }

    // Stops holding and lets everything go on (the end of every test).
    void ReleaseAll()
    {
        HoldArrivals(false);
        ReleaseHeld();
    }

    // Called by the resolver; waits while the gate holds this look-up, at most kHoldBound.
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_holding)
            return;
        const int release = m_releases;
        ++m_held;
        m_changed.notify_all();
        m_changed.wait_for(lock, kHoldBound, [&] { return m_releases != release; });
        --m_held;
    }

    // True once at least count look-ups are held at the gate; false when
    // they do not all arrive within the bound.
    bool WaitForHeld(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return m_held >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    int m_held = 0;
    int m_releases = 0;
};

// Runs the step in a thread of its own and waits for it at most the bound.
// When it does not end in time (it waits for a lock that a held look-up
// keeps) the held look-ups are released so that it can end, and the answer
// is false.
inline bool EndsWhileLookUpsAreHeld(LookUpGate& gate, const std::function<void()>& step)
{
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(kBound) == std::future_status::ready)
        return true;
    gate.ReleaseAll();
    done.wait();
    return false;
}

// A thread whose look-ups may be held at the gate. It is joined at the end of
// its scope, after the gate let everything go, also when an assertion ends
// the test early.
class GatedThread {
public:
    GatedThread(LookUpGate& gate, std::function<void()> body) : m_gate(gate), m_thread(std::move(body)) {}
    ~GatedThread() { Join(); }
    GatedThread(const GatedThread&) = delete;
    GatedThread& operator=(const GatedThread&) = delete;

    void Join()
    {
        if (!m_thread.joinable())
            return;
        m_gate.ReleaseAll();
        m_thread.join();
    }

private:
    LookUpGate& m_gate;
    std::thread m_thread;
};

}  // namespace lookup_test
