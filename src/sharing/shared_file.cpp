/*
 * Turns a record into one JSON object, appended to the caller's string; sharedFileJson starts that
 * string empty.
 */
#include "sharing/shared_file.h"

#include "core/json_object_writer.h"

namespace oskelo {

void appendSharedFileJson(std::string& out, SharedFile& f) {
    std::int64_t downloads;
    {
        // Held just for this copy, so the record's lock is free again while the object is written.
        std::lock_guard lk(f.mu);
        downloads = f.Downloads;
    }
    JsonObjectWriter w(out);
    w.string("name", f.Name);
    w.integer("size", f.Size);
    w.string("slug", f.Slug);
    w.string("token", f.Token);
    w.string("link", f.Link);
    w.integer("downloads", downloads);
    w.plainString("added_at", [&](std::string& o) { f.addedAtText.appendTo(o, f.AddedAt); });
    w.close();
}

std::string sharedFileJson(SharedFile& f) {
    std::string out;
    appendSharedFileJson(out, f);
    return out;
}

}  // namespace oskelo
