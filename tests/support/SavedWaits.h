#pragma once

#include <array>
#include <cstdint>

#include "platform/Timing.h"

namespace gantrel::test {

// Every wait of the timing table as it was when the object was made, put back when it
// goes: a fixture shrinks the waits it needs without repeating the values to restore.
class SavedWaits {
  public:
    SavedWaits() {
        platform::timing::detail::applyEnvironmentOnce();
        for (size_t i = 0; i < saved_.size(); ++i)
            saved_[i] = platform::timing::detail::table()[i].load();
    }
    ~SavedWaits() {
        for (size_t i = 0; i < saved_.size(); ++i)
            platform::timing::detail::table()[i].store(saved_[i]);
    }
    SavedWaits(const SavedWaits&) = delete;
    SavedWaits& operator=(const SavedWaits&) = delete;

  private:
    std::array<int64_t, static_cast<size_t>(platform::timing::Wait::Count)> saved_{};
};

}  // namespace gantrel::test
