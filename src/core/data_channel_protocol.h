// The texts of the data-channel protocol, shared by the sending and the receiving side.
#pragma once

namespace oskelo {

// The one channel the sharing side opens; receivers take it whatever its label.
inline constexpr const char* kTransferChannelLabel = "file-transfer";
// The receiver's request, compared byte for byte; it must be a text message.
inline constexpr const char* kStartTransferRequest = "START_TRANSFER";
// Marks the end of the file; nothing else tells its length.
inline constexpr const char* kEndOfFileMark = "EOF";

}  // namespace oskelo
