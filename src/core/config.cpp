/*
 * Turns the watch and download folders into JSON text and back, and settles both at start-up.
 * loadOrInitConfig first tries the stored file; one that is absent, unreadable, malformed or
 * without a watch folder sends it to the folder picker instead. Both routes rely on downloadDirFor
 * to keep the two folders apart, and create them before returning. The stored route rewrites the
 * file only when it had to replace the download folder.
 */
#include "core/config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/value.hpp>

#include "base/utf8_path.h"
#include "core/folder_files.h"
#include "core/json_text.h"
#include "base/path_rules.h"
#include "platform/desktop.h"

namespace oskelo {

namespace fs = std::filesystem;

std::string encodeConfig(const Config& c) {
    return "{\n  \"watch_dir\": " + jsonQuote(c.WatchDir) + ",\n  \"download_dir\": " +
           jsonQuote(c.DownloadDir) + "\n}";
}

std::optional<Config> decodeConfig(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& o = parsed->get_object();
    Config c;
    auto take = [&](std::string_view key, std::string& field) {
        const boost::json::value* f = findKey(o, key);
        if (!f || f->is_null()) return true;
        if (!f->is_string()) return false;
        field = std::string(f->get_string());
        return true;
    };
    if (!take("watch_dir", c.WatchDir) || !take("download_dir", c.DownloadDir)) return std::nullopt;
    return c;
}

void saveConfig(const std::string& path, const std::string& watchDir, const std::string& downloadDir) {
    std::error_code ec;
    const fs::path file = pathFromUtf8(path);
    // Asked before the stream opens, because opening creates the file. Only a file made by this
    // call has its permissions narrowed, so an existing one keeps its own.
    const bool existed = fs::exists(file, ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << encodeConfig({watchDir, downloadDir});
    }
    if (!existed)
        fs::permissions(file, fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec |
                                  fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::remove, ec);
}

std::string downloadDirFor(const std::string& watchDir, const std::string& defaultDownloadDir) {
    // With both at "/home/u/DownloadsOskelo", the ".." step gives "/home/u" and the result is
    // "/home/u/DownloadsOskelo-incoming".
    if (!samePath(watchDir, defaultDownloadDir)) return defaultDownloadDir;
    return joinPath(joinPath(watchDir, ".."), kAlternateDownloadDirName);
}

namespace {

std::optional<Config> readConfigFile(const std::string& path) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return decodeConfig(text);
}

}  // namespace

SettledFolders loadOrInitConfig(Desktop& desktop, const std::string& configPath,
                                const std::string& defaultShareDir,
                                const std::string& defaultDownloadDir) {
    if (auto cfg = readConfigFile(configPath); cfg && !cfg->WatchDir.empty()) {
        SettledFolders r{cfg->WatchDir, cfg->DownloadDir, false};
        // samePath compares cleaned forms, so "/a/b/" and "/a/b" count as one folder. The
        // replacement is saved at once, so the next start reads a pair that is already settled.
        if (r.downloadDir.empty() || samePath(r.downloadDir, r.watchDir)) {
            r.downloadDir = downloadDirFor(r.watchDir, defaultDownloadDir);
            saveConfig(configPath, r.watchDir, r.downloadDir);
        }
        createFolderWithParents(r.watchDir);
        createFolderWithParents(r.downloadDir);
        return r;
    }

    SettledFolders r;
    r.firstRun = true;
    auto chosen = desktop.pickFolderDialog(kFirstRunPickerPrompt);
    // A picker that returns nothing selects the default share folder, as the prompt promises for a
    // cancel.
    r.watchDir = chosen ? *chosen : defaultShareDir;
    r.downloadDir = downloadDirFor(r.watchDir, defaultDownloadDir);
    createFolderWithParents(r.watchDir);
    createFolderWithParents(r.downloadDir);
    saveConfig(configPath, r.watchDir, r.downloadDir);
    return r;
}

}  // namespace oskelo
