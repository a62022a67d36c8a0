#include "dashboard/state_reply.h"

#include "core/agent.h"
#include "core/json_text.h"
#include "receiving/download_job.h"
#include "sharing/shared_file.h"

namespace oskelo::dashboard {

std::string stateJson(Agent& agent) {
    const Agent::Dirs dirs = agent.getDirs();
    const auto files = agent.listFiles();
    const auto jobs = agent.listDownloads();

    std::string out;
    out.reserve(128 + files.size() * 320 + jobs.size() * 320);
    out += "{\"watch_dir\":";
    out += jsonQuote(dirs.watchDir);
    out += ",\"download_dir\":";
    out += jsonQuote(dirs.downloadDir);
    out += ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += ',';
        out += sharedFileJson(*files[i]);  // takes the record's lock for its download count
    }
    out += "],\"downloads\":[";
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (i) out += ',';
        out += downloadJobJson(jobs[i]);  // copies, made under dlMu by listDownloads
    }
    out += "]}";
    return out;
}

}  // namespace oskelo::dashboard
