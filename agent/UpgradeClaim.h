#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace gantrel {

// The one upgrade an agent carries out, shared by the version checks of all requests: one
// upgrade question at a time, and after a YES one preparation (the helper copy, the
// appliance's questions, the package download) that either starts the helper, for good, or
// gives the upgrade back. Requests that come meanwhile wait for the outcome on a condition
// variable, so each wait lasts as long as the question or preparation it waits for, which
// has bounds of its own; nothing here is timed.
class UpgradeClaim {
  public:
    // The right to ask the question and, after a YES, to prepare the helper. It goes back
    // when it ends unless the helper was started, so no return path leaves waiters hanging.
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

        // Empty: the helper has started, there is nothing left to ask.
        explicit operator bool() const { return claim_ != nullptr; }
        // The user said YES: requests now wait for the preparation's outcome.
        void preparing();
        // The helper runs: the claim stays taken for the rest of the agent's life.
        void started();

      private:
        friend class UpgradeClaim;
        explicit Turn(UpgradeClaim* claim) : claim_(claim) {}
        void giveBack();
        UpgradeClaim* claim_ = nullptr;
    };

    // The claim of this agent.
    static UpgradeClaim& shared();

    // Waits while an upgrade is being prepared (not while a question is open: an
    // unanswered question holds up only the requests that would ask one). True when the
    // helper has started. `waiting` runs once, before a wait that is needed.
    bool waitWhilePreparing(const std::function<void()>& waiting = nullptr);
    // Waits while a question is open or an upgrade is prepared, then takes the turn; an
    // empty one when the helper has started. `waiting` as above, before a wait for a
    // preparation.
    Turn takeTurn(const std::function<void()>& waiting = nullptr);

    // Tests: as in a fresh agent. Only with no turn held and nobody waiting.
    void forgetForTesting();

  private:
    enum class State { Free, Asking, Preparing, Started };

    // Waits, under `lock`, while `busy` holds for the state.
    void waitWhile(std::unique_lock<std::mutex>& lock, bool (*busy)(State),
                   const std::function<void()>& waiting);
    void set(State state);

    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Free;
};

}  // namespace gantrel
