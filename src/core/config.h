// config.json beside the executable: the watch folder and the download folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace oskelo {

class Desktop;

inline constexpr const char* kDefaultShareDirName = "ShareOskelo";
inline constexpr const char* kDefaultDownloadDirName = "DownloadsOskelo";
inline constexpr const char* kConfigFileName = "config.json";
// Download folder used instead of the default one when the watch folder is the default download
// folder itself; it lies beside that folder (the two must never be the same).
inline constexpr const char* kAlternateDownloadDirName = "DownloadsOskelo-incoming";

inline constexpr const char* kFirstRunPickerPrompt =
    "Выберите папку для Oskelo-раздачи файлов (или нажмите Отмена для папки по умолчанию)";

struct Config {
    std::string WatchDir;
    std::string DownloadDir;
};

// The file's exact bytes: two-space indent, "watch_dir" then "download_dir", no final line feed.
std::string encodeConfig(const Config& c);
// nullopt when the text is not a JSON object of this form (a key of the wrong type included).
// An absent or null key leaves its field empty; unknown keys are ignored.
std::optional<Config> decodeConfig(std::string_view text);

// Replaces the whole file (created with 0644); failures are ignored.
void saveConfig(const std::string& path, const std::string& watchDir, const std::string& downloadDir);

struct SettledFolders {
    std::string watchDir;
    std::string downloadDir;
    bool firstRun = false;
};

// The download folder to use beside `watchDir`: `defaultDownloadDir`, unless the two are the same
// folder, in which case the alternate folder in the watch folder's parent.
std::string downloadDirFor(const std::string& watchDir, const std::string& defaultDownloadDir);

// Reads config.json, or at a first run asks for the watch folder and writes config.json.
// Both folders are created.
SettledFolders loadOrInitConfig(Desktop& desktop, const std::string& configPath,
                                const std::string& defaultShareDir,
                                const std::string& defaultDownloadDir);

}  // namespace oskelo
