// Timings of the registry and the watch-folder monitor, and the names, sizes and timings of the
// outgoing transfer on the data channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/data_channel_protocol.h"

namespace oskelo {

// How long a file's size must stay unchanged before it is taken to be complete.
inline constexpr std::chrono::milliseconds kStabilityWait{600};
// Quiet time after the last write before a file that is not yet shared gets a registration.
inline constexpr std::chrono::milliseconds kWriteQuietPeriod{600};

// One binary message per read: well under every stack's message-size limit.
inline constexpr std::size_t kChunkSize = 65536;
// Sending goes on while at most this much waits in the channel (about 1 MiB in flight).
inline constexpr std::uint64_t kSendWhileBufferedAtMost = 1048576;
// The stack wakes a waiting stream when the buffer has fallen to this.
inline constexpr std::uint64_t kBufferLowThreshold = 524288;
// Longest single wait for the buffer, so that a missed wake-up costs little.
inline constexpr std::chrono::milliseconds kBufferWaitLimit{100};

// Earlier connections of one file kept for their running streams or their first one still to
// come; beyond this a new set-up closes the one it replaces, as it would without a stream.
inline constexpr std::size_t kMaxKeptPeersPerFile = 16;

// Tasks that run peer set-ups, each one set-up at a time.
inline constexpr int kMaxSetUpWorkers = 4;
// "peer_joined" of one file waiting for their set-up; one past this is dropped.
inline constexpr int kMaxWaitingPeersPerFile = 16;
// How long the next set-up of a file waits for the previous one's answer (and the end of its
// candidate gathering) before it goes ahead; an offer still unanswered then is closed.
inline constexpr std::chrono::milliseconds kAnswerWaitLimit{10000};
// Once a set-up is answered, how much longer the next one waits for the end of its candidate
// gathering: a live STUN or TURN server answers well within it, a dead one never does.
inline constexpr std::chrono::milliseconds kGatheringGraceAfterAnswer{2000};

inline constexpr const char* kStatusSendingPrefix = "● Отдача: ";
inline constexpr const char* kLogPeerConnectionFailed = "Ошибка PeerConnection: ";
inline constexpr const char* kLogDataChannelFailed = "Ошибка DataChannel: ";
inline constexpr const char* kLogTooManyWaitingPeers = "слишком много получателей ждут соединения, новые запросы отброшены";

// Why a stream ended without the end mark, for its event line.
inline constexpr const char* kStreamChannelGone = "канал с получателем закрыт";
inline constexpr const char* kStreamFileShrank = "файл стал короче во время отдачи";
inline constexpr const char* kStreamFileChanged = "файл изменился во время отдачи";
inline constexpr const char* kStreamReadFailed = "ошибка чтения файла: ";

}  // namespace oskelo
