// Folder watcher facility: events for the entries of the folders added to it (not recursive).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace oskelo {

enum FolderOp : unsigned {
    OpCreated = 1u << 0,
    OpWritten = 1u << 1,
    OpRemoved = 1u << 2,
    OpRenamed = 1u << 3,
    OpAttrib = 1u << 4,
};

struct FolderEvent {
    std::string path;  // watched folder's text joined with the entry name, lexically cleaned
    unsigned ops = 0;
    bool isError = false;  // an error report (e.g. queue overflow); path/ops unused
    std::string errorText;
};

class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
    virtual Status add(const std::string& folder) = 0;
    virtual Status remove(const std::string& folder) = 0;
    // Starts delivering events on the watcher's own thread. `onEvent` is called one event at a
    // time; `onClosed` once when the stream ends (after close()). Call once.
    virtual void start(std::function<void(FolderEvent)> onEvent, std::function<void()> onClosed) = 0;
    virtual void close() = 0;  // ends the event stream; idempotent
};

class FolderWatcherFactory {
public:
    virtual ~FolderWatcherFactory() = default;
    virtual Result<std::unique_ptr<FolderWatcher>> create() = 0;
};

}  // namespace oskelo
