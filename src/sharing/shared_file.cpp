#include "sharing/shared_file.h"

#include "core/json_text.h"

namespace oskelo {

void appendSharedFileJson(std::string& out, SharedFile& f) {
    std::int64_t downloads;
    {
        std::lock_guard lk(f.mu);
        downloads = f.Downloads;
    }
    out += "{\"name\":";
    appendJsonString(out, f.Name);
    out += ",\"size\":";
    appendJsonInt(out, f.Size);
    out += ",\"slug\":";
    appendJsonString(out, f.Slug);
    out += ",\"token\":";
    appendJsonString(out, f.Token);
    out += ",\"link\":";
    appendJsonString(out, f.Link);
    out += ",\"downloads\":";
    appendJsonInt(out, downloads);
    out += ",\"added_at\":\"";
    f.addedAtText.appendTo(out, f.AddedAt);  // digits, signs and letters: nothing to escape
    out += "\"}";
}

std::string sharedFileJson(SharedFile& f) {
    std::string out;
    appendSharedFileJson(out, f);
    return out;
}

}  // namespace oskelo
