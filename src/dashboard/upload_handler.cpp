#include "dashboard/upload_handler.h"

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/folders.h"
#include "core/folder_files.h"
#include "dashboard/http_replies.h"
#include "dashboard/multipart.h"
#include "platform/file_ops.h"
#include "receiving/unique_target_path.h"

namespace oskelo::dashboard {

namespace {

// Attempts at a free name when another writer takes the chosen one first.
constexpr int kNameAttempts = 100;
// Bytes gathered from the request stream before each write to the file.
constexpr std::size_t kWriteBuffer = 256 * 1024;

constexpr std::string_view kStreamError = "multipart: malformed or interrupted request body";

// One file part on its way from the request into the watch folder: written as target + ".part",
// then renamed to a name where nothing exists. The ".part" name is created exclusively, so two
// uploads never write into the same file, and the rename never replaces a file.
class PartWriter {
public:
    explicit PartWriter(std::string dir) : dir_(std::move(dir)) {}
    ~PartWriter() { abandon(); }

    Status begin(const std::string& fileName) {
        name_ = lastNameElement(fileName);
        for (int i = 0; i < kNameAttempts; ++i) {
            target_ = uniqueTargetPath(dir_, name_);
            partPath_ = target_ + kPartialFileSuffix;
            auto f = createFileExclusive(partPath_);
            if (f) {
                file_ = std::move(*f);
                buffer_.clear();
                return {};
            }
            if (!isFileExists(f.error())) return f.error();
        }
        return Error("no free file name for " + name_);
    }

    bool active() const { return file_ != nullptr; }

    Status append(const char* data, std::size_t n) {
        buffer_.append(data, n);
        if (buffer_.size() < kWriteBuffer) return {};
        return flush();
    }

    // The part is whole: close it and give it its final name.
    Status finish() {
        if (!file_) return {};
        Status st = flush();
        if (st) st = file_->close();
        file_.reset();
        if (!st) {
            (void)removeFile(partPath_);
            return st;
        }
        for (int i = 0; i < kNameAttempts; ++i) {
            Status r = renameNoReplace(partPath_, target_);
            if (r) return {};
            if (!isFileExists(r.error())) {
                (void)removeFile(partPath_);
                return r;
            }
            target_ = uniqueTargetPath(dir_, name_);  // the name was taken meanwhile
        }
        (void)removeFile(partPath_);
        return Error("no free file name for " + name_);
    }

    // The copy failed: the partial file goes.
    void abandon() {
        if (!file_) return;
        file_.reset();
        (void)removeFile(partPath_);
    }

private:
    Status flush() {
        if (buffer_.empty()) return {};
        Status st = file_->write(buffer_.data(), buffer_.size());
        buffer_.clear();
        return st;
    }

    std::string dir_;
    std::string name_;
    std::string target_;
    std::string partPath_;
    std::unique_ptr<WritableFile> file_;
    std::string buffer_;
};

}  // namespace

void keepMultipartBodyRaw(httplib::Request& req) {
    auto it = req.headers.find("Content-Type");
    // The library splits a body whose type begins with exactly this text itself; white space
    // before a field value means nothing to the upload's own reading of the type.
    if (it != req.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) it->second = " " + it->second;
}

void handleUpload(const DashboardParts& parts, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
    const auto boundary = multipartBoundary(req.get_header_value("Content-Type"));
    if (!boundary) return sendError(res, 400, kBadMultipart);
    const std::string dir = parts.folders.getDirs().watchDir;
    (void)createFolderWithParents(dir);
    if (!reader) return sendError(res, 500, kStreamError);  // a multipart type with no body

    PartWriter writer(dir);
    std::optional<Error> failure;
    bool skipping = true;
    MultipartReader body(
        *boundary,
        [&](const std::optional<std::string>& fileName) {
            // A new part begins, so the one before it is complete.
            if (Status st = writer.finish(); !st) {
                failure = st.error();
                return false;
            }
            skipping = !fileName;  // a plain form field
            if (skipping) return true;
            if (Status st = writer.begin(*fileName); !st) {
                failure = st.error();
                return false;
            }
            return true;
        },
        [&](const char* data, std::size_t n) {
            if (skipping) return true;
            if (Status st = writer.append(data, n); !st) {
                failure = st.error();
                writer.abandon();
                return false;
            }
            return true;
        });
    const bool read = (*reader)([&](const char* data, std::size_t n) { return body.feed(data, n); });
    if (failure) {
        writer.abandon();
        return sendError(res, 500, failure->text);
    }
    if (body.failure() == MultipartReader::Failure::BadFileName) {
        // The parts before this one are whole and stay.
        if (Status st = writer.finish(); !st) return sendError(res, 500, st.error().text);
        return sendError(res, 400, kBadMultipart);
    }
    if (!read || !body.complete()) {
        writer.abandon();
        return sendError(res, 500, kStreamError);
    }
    if (Status st = writer.finish(); !st) return sendError(res, 500, st.error().text);
    sendJson(res, 200, R"({"status":"ok"})");
}

}  // namespace oskelo::dashboard
