#include "signal/hub.h"

#include "signal/random_ids.h"

namespace oskelo::signal {

Hub::Hub(IceHandout iceServers, std::function<Clock::time_point()> now, std::size_t maxSharesPerConnection)
    : ice_(std::move(iceServers)), now_(std::move(now)), maxShares_(maxSharesPerConnection) {}

void Hub::handle(Peer& from, const SignalMessage& m) {
    if (m.Type == "register") {
        registerShare(from, m);
    } else if (m.Type == "unregister") {
        unregisterShare(from, m.Token);
    } else if (m.Type == "join") {
        join(from, m);
    } else if (m.Type == "release") {
        leave(from);
    } else if (m.Type == "offer" || m.Type == "candidate" || m.Type == "answer") {
        // The role follows from the connection, not the message type: only the peer that
        // registered the token counts as its sender.
        auto it = shares_.find(m.Token);
        if (it != shares_.end() && it->second.sender == &from) {
            fromSender(it->second, m);
        } else {
            fromReceiver(from, m);
        }
    }
    // Any other type is not for the server and is ignored.
}

// Must run before the Peer is destroyed, because the maps and shares hold raw pointers to it. One
// peer may be both a sender and a receiver, so both sides are cleared.
void Hub::disconnected(Peer& p) {
    if (auto it = tokensBySender_.find(&p); it != tokensBySender_.end()) {
        auto tokens = std::move(it->second);
        tokensBySender_.erase(it);
        for (const auto& t : tokens) removeShare(t);
    }
    leave(p);
}

void Hub::registerShare(Peer& from, const SignalMessage& m) {
    auto& mine = tokensBySender_[&from];
    if (mine.size() >= maxShares_) {
        SignalMessage err;
        err.Type = "error";
        err.Error = kTooManySharesText + std::to_string(maxShares_) + kTooManySharesTail;
        from.deliverThenClose(err);
        return;
    }
    Share s;
    do {
        s.token = newToken();
    } while (shares_.count(s.token));
    do {
        s.slug = newSlug();
    } while (tokenBySlug_.count(s.slug));
    s.fileName = m.FileName;
    s.fileSize = m.FileSize;
    s.sender = &from;
    mine.insert(s.token);
    tokenBySlug_[s.slug] = s.token;

    SignalMessage reply;
    reply.Type = "registered";
    reply.Slug = s.slug;
    reply.Token = s.token;
    reply.IceServers = ice_.forConnection();
    shares_.emplace(s.token, std::move(s));
    from.deliver(reply);
}

void Hub::unregisterShare(Peer& from, const std::string& token) {
    auto it = tokensBySender_.find(&from);
    if (it == tokensBySender_.end() || it->second.erase(token) == 0) return;  // not this sender's share
    removeShare(token);
}

void Hub::removeShare(const std::string& token) {
    auto it = shares_.find(token);
    if (it == shares_.end()) return;
    // Receivers keep their connections: a transfer already running goes on between the peers.
    for (Peer* r : it->second.receivers) joinedToken_.erase(r);
    tokenBySlug_.erase(it->second.slug);
    shares_.erase(it);
}

void Hub::join(Peer& from, const SignalMessage& m) {
    leave(from);  // one download per connection: a new join replaces the earlier one
    auto it = shares_.find(m.Token);
    if (m.Token.empty() || it == shares_.end() || (!m.Slug.empty() && m.Slug != it->second.slug)) {
        SignalMessage err;
        err.Type = "error";
        err.Error = kUnknownShareText;
        from.deliver(err);
        return;
    }
    Share& s = it->second;
    pruneWaiting(s, false);
    if (s.waiting.size() >= kMaxWaitingReceivers) pruneWaiting(s, true);
    if (s.waiting.size() >= kMaxWaitingReceivers) {
        SignalMessage err;
        err.Type = "error";
        err.Error = kTooManyReceiversText;
        from.deliver(err);
        return;
    }
    s.receivers.insert(&from);
    s.waiting.push_back({&from, now_()});
    joinedToken_[&from] = s.token;

    SignalMessage joined;
    joined.Type = "joined";
    joined.Slug = s.slug;
    joined.Token = s.token;
    joined.FileName = s.fileName;
    joined.FileSize = s.fileSize;
    joined.IceServers = ice_.forConnection();
    from.deliver(joined);  // before the sender can learn of the receiver, so before any offer

    SignalMessage peerJoined;
    peerJoined.Type = "peer_joined";
    peerJoined.Token = s.token;
    s.sender->deliver(peerJoined);
}

// Removes only entries without a receiver; a live one stays however long it has waited.
void Hub::pruneWaiting(Share& s, bool allPlaceHolders) {
    const auto now = now_();
    std::erase_if(s.waiting, [&](const Waiting& w) {
        return !w.receiver && (allPlaceHolders || now - w.since > kPlaceHolderLife);
    });
}

void Hub::leave(Peer& receiver) {
    auto it = joinedToken_.find(&receiver);
    if (it == joinedToken_.end()) return;
    auto sit = shares_.find(it->second);
    joinedToken_.erase(it);
    if (sit == shares_.end()) return;
    Share& s = sit->second;
    s.receivers.erase(&receiver);
    s.offered.erase(&receiver);
    for (auto& w : s.waiting)
        if (w.receiver == &receiver) w = {nullptr, now_()};
    if (s.current == &receiver) s.current = nullptr;
}

void Hub::fromSender(Share& s, const SignalMessage& m) {
    if (m.Type == "offer") {
        pruneWaiting(s, false);  // place holders whose offer never came
        if (!s.waiting.empty()) {
            Peer* next = s.waiting.front().receiver;
            s.waiting.pop_front();
            if (!next) return;  // meant for a receiver that has left
            s.current = next;
            s.offered.insert(next);
        }
        if (s.current) s.current->deliver(relayed(s, m));
    } else if (m.Type == "candidate") {
        if (s.current) s.current->deliver(relayed(s, m));
    }
    // The sender does not send answers.
}

void Hub::fromReceiver(Peer& from, const SignalMessage& m) {
    if (m.Type != "answer" && m.Type != "candidate") return;
    auto it = joinedToken_.find(&from);
    if (it == joinedToken_.end()) return;
    auto sit = shares_.find(it->second);
    if (sit == shares_.end() || !sit->second.offered.count(&from)) return;
    sit->second.sender->deliver(relayed(sit->second, m));
}

// Slug and token come from the share, so whatever the peer wrote in those fields is not passed on.
SignalMessage Hub::relayed(const Share& s, const SignalMessage& m) const {
    SignalMessage out;
    out.Type = m.Type;
    out.Slug = s.slug;
    out.Token = s.token;
    out.Payload = m.Payload;
    return out;
}

}  // namespace oskelo::signal
