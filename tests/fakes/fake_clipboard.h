// A clipboard for tests: keeps what was written; can be made to fail.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace oskelo::test {

class FakeClipboard : public Clipboard {
public:
    Status init() override { return {}; }
    Status writeText(const std::string& text) override {
        std::lock_guard lk(m_);
        attempts_.push_back(text);
        if (fails) return Error("clipboard unavailable");
        return {};
    }
    // Every text asked for, written or not.
    std::vector<std::string> attempts() const {
        std::lock_guard lk(m_);
        return attempts_;
    }
    std::atomic<bool> fails{false};

private:
    mutable std::mutex m_;
    std::vector<std::string> attempts_;
};

}  // namespace oskelo::test
