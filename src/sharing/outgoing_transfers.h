// The offering side of a transfer: peer set-up per "peer_joined", the answer and candidate steps
// of the read loop, and the stream that sends a file over the data channel with flow control.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/signal_message.h"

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

// Thread-safe; owns no lock. Each record's own lock guards its peer connections and channel: a
// set-up holds it throughout, the link's write lock under it, never the registry's lock.
// A set-up replaces the record's current connection; one with a running stream is kept beside
// it until its recipient closes, it fails or the file is unregistered.
// Set-ups run on a few tracked tasks, at most one waiting per token: setUpMu_ guards that queue
// and is a leaf, never held while a set-up runs.
class OutgoingTransfers {
public:
    OutgoingTransfers(Registry& registry, SignalLink& link, UiHooks& ui, TaskRunner& tasks,
                      std::shared_ptr<rtc::WebRtc> rtc);
    OutgoingTransfers(const OutgoingTransfers&) = delete;
    OutgoingTransfers& operator=(const OutgoingTransfers&) = delete;

    // "peer_joined", in the read loop: drops an unknown token, queues a set-up for a known one
    // unless one for that token waits already (which then stands for both). Never blocks.
    void onPeerJoined(const std::string& token);
    void handlePeerJoined(const std::string& token);     // the set-up; may block
    void handleAnswer(const SignalMessage& m);           // in the read loop
    void handleRemoteCandidate(const SignalMessage& m);  // in the read loop
    void streamFile(std::shared_ptr<SharedFile> file, std::shared_ptr<rtc::PeerConnection> pc,
                    std::shared_ptr<rtc::DataChannel> dc);

private:
    void replaceCurrentPeer(SharedFile& rec);
    void dropKeptPeer(SharedFile& rec, const rtc::PeerConnection* pc);
    void runSetUps();

    Registry& registry_;
    SignalLink& link_;
    UiHooks& ui_;
    TaskRunner& tasks_;
    const std::shared_ptr<rtc::WebRtc> rtc_;

    std::mutex setUpMu_;
    std::deque<std::string> setUpOrder_;             // tokens waiting, oldest first
    std::unordered_set<std::string> setUpWaiting_;   // the same tokens
    std::unordered_set<std::string> setUpRunning_;   // tokens whose set-up runs now
    int setUpWorkers_ = 0;
};

}  // namespace oskelo
