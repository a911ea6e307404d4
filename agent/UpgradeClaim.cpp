/*
 * Keeps the upgrade claim as one state (Free, Asking, Preparing or Started) behind a mutex and a
 * condition variable. takeTurn waits out Asking and Preparing, then moves Free to Asking and hands
 * out a Turn. The Turn moves the state to Preparing, to Started, or back to Free when it is
 * destroyed or assigned over. waitWhilePreparing waits out only Preparing. Every change wakes all
 * waiters, and each rechecks the state itself.
 */
#include "agent/UpgradeClaim.h"

#include <utility>

namespace gantrel {

UpgradeClaim::Turn::Turn(Turn&& other) noexcept : claim_(std::exchange(other.claim_, nullptr)) {}

UpgradeClaim::Turn& UpgradeClaim::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // A claim this Turn already holds goes back to Free first, or its waiters would block for
        // good.
        giveBack();
        claim_ = std::exchange(other.claim_, nullptr);
    }
    return *this;
}

UpgradeClaim::Turn::~Turn() {
    giveBack();
}

void UpgradeClaim::Turn::preparing() {
    if (claim_) claim_->set(State::Preparing);
}

void UpgradeClaim::Turn::started() {
    // Dropping the pointer keeps the destructor from setting Free, so Started stays for good.
    if (claim_) std::exchange(claim_, nullptr)->set(State::Started);
}

void UpgradeClaim::Turn::giveBack() {
    if (claim_) std::exchange(claim_, nullptr)->set(State::Free);
}

UpgradeClaim& UpgradeClaim::shared() {
    // Never destroyed: a request may still wait while the process's static objects go.
    static UpgradeClaim* claim = new UpgradeClaim;
    return *claim;
}

bool UpgradeClaim::waitWhilePreparing(const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    waitWhile(
        lock, [](State state) { return state == State::Preparing; }, waiting);
    return state_ == State::Started;
}

UpgradeClaim::Turn UpgradeClaim::takeTurn(const std::function<void()>& waiting) {
    std::unique_lock lock(mutex_);
    waitWhile(
        lock, [](State state) { return state == State::Asking || state == State::Preparing; },
        waiting);
    // Started is final, so the Turn handed back is empty and nobody asks again.
    if (state_ == State::Started) return Turn();
    state_ = State::Asking;
    return Turn(this);
}

void UpgradeClaim::forgetForTesting() {
    set(State::Free);
}

void UpgradeClaim::waitWhile(std::unique_lock<std::mutex>& lock, bool (*busy)(State),
                             const std::function<void()>& waiting) {
    bool told = false;
    while (busy(state_)) {
        // Said once, and only of a preparation, which the user does not see going on.
        if (!told && state_ == State::Preparing && waiting) {
            waiting();
            told = true;
        }
        // The loop rechecks `busy` after each wakeup, so spurious wakeups do no harm.
        changed_.wait(lock);
    }
}

void UpgradeClaim::set(State state) {
    {
        const std::scoped_lock guard(mutex_);
        state_ = state;
    }
    // notify_all, not notify_one: waiters with different `busy` tests share this one variable.
    changed_.notify_all();
}

}  // namespace gantrel
