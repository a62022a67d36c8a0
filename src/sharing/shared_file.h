// One registered file of the watch folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/rfc3339.h"
#include "platform/webrtc.h"

namespace oskelo {

// What the hooks of one peer connection report about it. The flags need no lock: the hooks set
// them, a set-up and the candidate step read them.
struct PeerProgress {
    std::atomic<bool> connected{false};  // its ICE has connected
    std::atomic<bool> gone{false};       // its ICE has disconnected, failed or closed
    std::atomic<bool> streaming{false};  // a stream runs on its channel
    std::atomic<bool> streamed{false};   // a stream has ended on its channel
};

// An earlier peer connection of a record, kept after a later set-up replaced it because a
// stream was running on it or because it was still on its way to its first stream (answered,
// not yet streamed); it goes when its recipient closes, when it fails, or at unregistration.
struct KeptPeer {
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::DataChannel> dc;
    std::shared_ptr<PeerProgress> progress;
};

struct SharedFile {
    std::string Path;
    std::string Name;
    std::int64_t Size = 0;
    std::string Slug;
    std::string Token;
    std::string Link;
    std::int64_t Downloads = 0;                     // under mu
    std::chrono::system_clock::time_point AddedAt;  // local zone when written
    Rfc3339Memo addedAtText;                        // AddedAt as written, kept once made
    std::vector<std::uint8_t> QRCodePNG;            // under mu
    std::vector<rtc::IceServer> IceServers;
    std::shared_ptr<rtc::PeerConnection> PC;        // under mu
    std::shared_ptr<rtc::DataChannel> DC;           // under mu
    // The current connection's progress; the pointer is under mu, its flags need no lock (the
    // connection's hooks never take mu).
    std::shared_ptr<PeerProgress> PCProgress;
    std::vector<KeptPeer> Kept;                     // under mu
    std::mutex mu;
};

// The dashboard's JSON object for a record: name, size, slug, token, link, downloads, added_at.
// Reads Downloads under the record's lock.
std::string sharedFileJson(SharedFile& f);
// The same object appended to out.
void appendSharedFileJson(std::string& out, SharedFile& f);

}  // namespace oskelo
