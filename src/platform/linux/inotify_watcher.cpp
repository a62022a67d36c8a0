// Folder watcher on inotify: one descriptor per watcher, a reader thread that delivers events.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/path_rules.h"
#include "platform/folder_watcher.h"
#include "platform/host_facilities.h"

namespace oskelo {

namespace {

// Both sides of a move are watched, since a file may enter or leave the folder without being
// created or deleted.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

Error systemError(const std::string& what, int err) {
    return Error::system(what + ": " + std::strerror(err), err);
}

// A rename inside one folder arrives as two events: OpRenamed for the old name and OpCreated for
// the new one. Bits with no counterpart, such as the directory flag, are ignored and may leave 0.
unsigned toOps(std::uint32_t mask) {
    unsigned ops = 0;
    if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreated;
    if (mask & IN_DELETE) ops |= OpRemoved;
    if (mask & IN_MOVED_FROM) ops |= OpRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= OpWritten;
    if (mask & IN_ATTRIB) ops |= OpAttrib;
    return ops;
}

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(int inotifyFd, int wakeFd) : fd_(inotifyFd), wakeFd_(wakeFd) {}

    ~InotifyWatcher() override {
        // Wakes the reader first; without this it could sit in poll() forever and join() would not
        // return.
        close();
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();  // released from one of its own callbacks
            else
                reader_.join();
        }
        ::close(fd_);
        ::close(wakeFd_);
    }

    Status add(const std::string& folder) override {
        std::lock_guard lk(m_);
        if (closed_) return Error("watcher closed");
        // Called under the lock: an event that arrives at once makes deliver() wait until the
        // folder is in the map. Adding the same directory again yields the same wd, so the newer
        // text replaces the older.
        const int wd = inotify_add_watch(fd_, folder.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) return systemError("inotify_add_watch " + folder, errno);
        folders_[wd] = folder;  // event paths are formed from this text, as the scan forms them
        return {};
    }

    Status remove(const std::string& folder) override {
        std::lock_guard lk(m_);
        for (auto it = folders_.begin(); it != folders_.end(); ++it) {
            if (!samePath(it->second, folder)) continue;
            const int wd = it->first;
            // The entry goes even if the kernel call then fails. Events still queued for this wd,
            // including the kernel's closing IN_IGNORED, find no folder in deliver() and are
            // dropped.
            folders_.erase(it);
            if (inotify_rm_watch(fd_, wd) < 0) return systemError("inotify_rm_watch", errno);
            return {};
        }
        return Error("folder not watched: " + folder);
    }

    // Call it once: assigning over a joinable thread terminates the program. Both callbacks run on
    // the reader thread, except that onClosed runs on the caller's thread when no thread can be
    // started.
    void start(std::function<void(FolderEvent)> onEvent, std::function<void()> onClosed) override {
        try {
            reader_ = std::thread([this, onEvent, onClosed] {
                readLoop(onEvent);
                if (onClosed) onClosed();
            });
        } catch (const std::system_error&) {
            // No thread to read: the watcher is over before it began.
            if (onClosed) onClosed();
        }
    }

    // Only signals and does not wait for the reader. The eventfd is never read, so it stays
    // readable, and a close() before start() still ends the loop at its first poll. Later calls do
    // nothing.
    void close() override {
        {
            std::lock_guard lk(m_);
            if (closed_) return;
            closed_ = true;
        }
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

private:
    void readLoop(const std::function<void(FolderEvent)>& onEvent) {
        // Aligned because the records are read in place as inotify_event structures.
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Tested before the inotify descriptor, so closing wins over unread events; a batch
            // already read is still delivered to its end.
            if (fds[1].revents) return;  // close()
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents) return;
                continue;
            }
            const ssize_t len = ::read(fd_, buf, sizeof buf);
            if (len < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return;
            }
            // Records vary in length: the header is followed by `len` bytes of padded name, so a
            // 16-byte header with len 16 moves on by 32.
            for (ssize_t off = 0; off < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                deliver(*ev, onEvent);
            }
        }
    }

    void deliver(const inotify_event& ev, const std::function<void(FolderEvent)>& onEvent) {
        // Must come before the lookup: an overflow event has wd -1 and belongs to no folder.
        // Watching goes on after the error is reported.
        if (ev.mask & IN_Q_OVERFLOW) {
            FolderEvent e;
            e.isError = true;
            e.errorText = "inotify event queue overflowed; events were lost";
            onEvent(std::move(e));
            return;
        }
        std::string folder;
        {
            std::lock_guard lk(m_);
            auto it = folders_.find(ev.wd);
            if (it == folders_.end()) return;  // a folder removed meanwhile
            if (ev.mask & IN_IGNORED) {         // the folder itself went away
                folders_.erase(it);
                return;
            }
            // Copied so that onEvent runs without the lock; a callback may then call add() or
            // remove() without deadlock.
            folder = it->second;
        }
        const unsigned ops = toOps(ev.mask);
        // With len 0 the event concerns the watched folder itself, such as a change of its
        // attributes, and has no name to join.
        if (ops == 0 || ev.len == 0) return;
        FolderEvent e;
        e.path = joinPath(folder, ev.name);
        e.ops = ops;
        onEvent(std::move(e));
    }

    const int fd_;
    const int wakeFd_;
    // Guards closed_ and folders_, which the reader thread shares with callers.
    std::mutex m_;
    bool closed_ = false;
    // Keyed by watch descriptor, the only folder reference an event carries.
    std::unordered_map<int, std::string> folders_;
    std::thread reader_;
};

class InotifyWatcherFactory final : public FolderWatcherFactory {
public:
    Result<std::unique_ptr<FolderWatcher>> create() override {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return systemError("inotify_init1", errno);
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            // Saved because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return systemError("eventfd", err);
        }
        return std::unique_ptr<FolderWatcher>(std::make_unique<InotifyWatcher>(fd, wake));
    }
};

}  // namespace

std::shared_ptr<FolderWatcherFactory> makeHostFolderWatchers() {
    return std::make_shared<InotifyWatcherFactory>();
}

}  // namespace oskelo
