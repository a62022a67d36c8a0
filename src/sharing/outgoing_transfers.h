// The offering side of a transfer: peer set-up per "peer_joined", the answer and candidate steps
// of the read loop, and the stream that sends a file over the data channel with flow control.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/signal_message.h"
#include "sharing/sharing_constants.h"

namespace oskelo {

class Registry;
class SignalLink;
class TaskRunner;
class UiHooks;
struct SharedFile;
namespace rtc {
class WebRtc;
class PeerConnection;
class DataChannel;
}  // namespace rtc

// Thread-safe. Each record's own lock guards its peer connections and channel: a set-up holds it
// throughout, the link's write lock or setUpMu_ under it, never the registry's lock.
// A set-up replaces the record's current connection; one with a running stream, or one answered
// that has not yet had its first stream, is kept beside it until its recipient closes, it fails
// or the file is unregistered.
// Every "peer_joined" of a known token gets a set-up of its own, up to kMaxWaitingPeersPerFile
// waiting per token (past that they are dropped, with one log line until the token's queue has
// emptied). The set-ups of one token take turns: the next starts once the previous one's offer
// has been answered and its candidates written (or kGatheringGraceAfterAnswer after the answer),
// or after the answer wait limit; an answer is
// applied to the connection whose offer awaits it. Different tokens' set-ups run at the same time
// on a few tracked tasks; no task waits for an answer (timers on the pool do). setUpMu_ guards the
// turns and is a leaf, held only for their bookkeeping: never across a set-up, a write or a call
// into the stack.
class OutgoingTransfers {
public:
    OutgoingTransfers(Registry& registry, SignalLink& link, UiHooks& ui, TaskRunner& tasks,
                      std::shared_ptr<rtc::WebRtc> rtc);
    OutgoingTransfers(const OutgoingTransfers&) = delete;
    OutgoingTransfers& operator=(const OutgoingTransfers&) = delete;

    // "peer_joined", in the read loop: drops an unknown token, queues a set-up for a known one.
    // Never blocks.
    void onPeerJoined(const std::string& token);
    // The set-up; may block. True when its offer was written: the token's turn then lasts until
    // the answer has been applied and the candidates written, or until the answer wait limit.
    bool handlePeerJoined(const std::string& token);
    void handleAnswer(const SignalMessage& m);           // in the read loop
    void handleRemoteCandidate(const SignalMessage& m);  // in the read loop
    void streamFile(std::shared_ptr<SharedFile> file, std::shared_ptr<rtc::PeerConnection> pc,
                    std::shared_ptr<rtc::DataChannel> dc);

    // kAnswerWaitLimit unless a test sets a shorter one; for set-ups that start afterwards.
    void setAnswerWaitLimit(std::chrono::milliseconds limit);

private:
    struct AnswerWait;
    // One token's set-ups: those waiting, and the one whose turn it is.
    struct Turn {
        int waiting = 0;                     // "peer_joined" not yet set up
        bool settingUp = false;              // a task runs its set-up now
        std::shared_ptr<AnswerWait> awaits;  // its offer is out, the turn not yet over
        bool dropLogged = false;             // one log line per run of drops
    };

    void replaceCurrentPeer(SharedFile& rec);
    void dropKeptPeer(SharedFile& rec, const rtc::PeerConnection* pc);
    void runSetUps();
    // Under setUpMu_: queues the token when its next set-up may start, drops a finished turn;
    // true when a task should be started for the queue.
    bool turnMayGoOnLocked(const std::string& token);
    void startSetUpTask();
    void setUpEnded(const std::string& token);
    // The end of an answer wait: the answer applied and the candidates written, or the limit.
    void answerWaitProgress(const std::shared_ptr<AnswerWait>& w);
    void answerWaitExpired(const std::shared_ptr<AnswerWait>& w);

    Registry& registry_;
    SignalLink& link_;
    UiHooks& ui_;
    TaskRunner& tasks_;
    const std::shared_ptr<rtc::WebRtc> rtc_;

    std::mutex setUpMu_;
    std::unordered_map<std::string, Turn> turns_;  // tokens with a set-up waiting or in its turn
    std::deque<std::string> ready_;                // tokens whose next set-up may start, oldest first
    int setUpWorkers_ = 0;
    std::chrono::milliseconds answerWaitLimit_ = kAnswerWaitLimit;
};

}  // namespace oskelo
