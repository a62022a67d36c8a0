// The signaling server's state: shares announced by senders, receivers joined to them, and the
// routing of negotiation messages between the two sides. Single-threaded: the server calls it
// from its one io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/signal_message.h"
#include "signal/ice_handout.h"
#include "signal/options.h"

namespace oskelo::signal {

// One client connection as the hub sees it.
class Peer {
public:
    virtual ~Peer() = default;
    // Queues one message to the client; never blocks and never calls back into the hub.
    virtual void deliver(const SignalMessage& m) = 0;
    // Ends the connection later (after the current call into the hub has returned); the server
    // then reports it with Hub::disconnected.
    virtual void disconnectLater() = 0;
    // Queues `last` and ends the connection once it has been sent (or after a short grace time):
    // the client learns why. The server reports it with Hub::disconnected soon after the current
    // call into the hub has returned; nothing further is delivered to it or read from it.
    virtual void deliverThenClose(const SignalMessage& last) = 0;
};

inline constexpr const char* kUnknownShareText = "файл не найден или больше не раздаётся";
inline constexpr const char* kTooManyReceiversText = "слишком много получателей одновременно, попробуйте позже";
// The "error" for a connection past its share limit: this text, the limit, then the tail.
inline constexpr const char* kTooManySharesText = "слишком много файлов в раздаче: не больше ";
inline constexpr const char* kTooManySharesTail = " на одно подключение";
inline constexpr std::size_t kMaxWaitingReceivers = 1000;

// Routing rule. A share has one sender (the connection that registered it) and any number of
// receivers. Each "join" is answered with "joined" and announced to the sender as "peer_joined";
// the sender answers every "peer_joined" with one offer, in order. So the receivers of a share
// wait in a first-in first-out queue for an offer: a sender's offer goes to the receiver at the
// head, which from then on is the share's current receiver. The sender's candidates go to the
// current receiver (a sender finishes one receiver's candidates before its next offer). Answers
// and candidates are relayed to the sender from every receiver that has been sent an offer, so
// that an earlier receiver's late candidates still reach it; those of a receiver still waiting
// for its offer are not. A receiver that leaves while it still waits leaves a place holder for a
// short time, so that the offer meant for it is dropped instead of reaching the next receiver;
// an offer with nobody waiting goes to the current receiver again.
class Hub {
public:
    using Clock = std::chrono::steady_clock;
    // A connection that registers more than `maxSharesPerConnection` shares gets an "error" and
    // is closed; its shares go with it.
    Hub(IceHandout iceServers, std::function<Clock::time_point()> now = Clock::now,
        std::size_t maxSharesPerConnection = kDefaultMaxShares);

    void handle(Peer& from, const SignalMessage& m);
    void disconnected(Peer& p);

    std::size_t shareCount() const { return shares_.size(); }
    bool slugExists(const std::string& slug) const { return tokenBySlug_.count(slug) != 0; }

    static constexpr std::chrono::seconds kPlaceHolderLife{10};

private:
    struct Waiting {
        Peer* receiver;  // null: a place holder for a receiver that left
        Clock::time_point since;
    };
    struct Share {
        std::string slug, token, fileName;
        std::int64_t fileSize = 0;
        Peer* sender = nullptr;
        std::deque<Waiting> waiting;
        Peer* current = nullptr;
        std::unordered_set<Peer*> receivers;
        std::unordered_set<Peer*> offered;  // receivers that have been sent an offer
    };

    void registerShare(Peer& from, const SignalMessage& m);
    void unregisterShare(Peer& from, const std::string& token);
    void join(Peer& from, const SignalMessage& m);
    void leave(Peer& receiver);
    void fromSender(Share& s, const SignalMessage& m);
    void fromReceiver(Peer& from, const SignalMessage& m);
    void removeShare(const std::string& token);
    void pruneWaiting(Share& s, bool allPlaceHolders);
    SignalMessage relayed(const Share& s, const SignalMessage& m) const;

    IceHandout ice_;
    std::function<Clock::time_point()> now_;
    std::size_t maxShares_;
    std::unordered_map<std::string, Share> shares_;               // by token
    std::unordered_map<std::string, std::string> tokenBySlug_;
    std::unordered_map<Peer*, std::unordered_set<std::string>> tokensBySender_;
    std::unordered_map<Peer*, std::string> joinedToken_;          // receiver -> share token
};

}  // namespace oskelo::signal
