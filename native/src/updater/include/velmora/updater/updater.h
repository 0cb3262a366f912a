#pragma once

// The launcher's self-updater: the update check, the download with its signature check, and the install.
//
// GTK-free; the shell exposes it to the page. Every call blocks and is meant for a worker thread; an Updater
// holds no connection between calls, so one instance may serve calls from different threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora/updater/installer.h"

namespace velmora::updater {

// The largest installer the launcher keeps in memory; a larger download is abandoned.
inline constexpr std::uint64_t kMaxDownloadBytes = 1ULL << 30;

struct Settings {
    std::string endpoint;          // may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}}
    bool allow_plain_http = true;  // without it an "http" endpoint is refused
    std::string public_key;        // base64 of a minisign public key file
    std::string current_version;   // the running launcher's version
    std::string product_name;      // names the installer's temporary folder and file
    std::string target;            // "linux" / "windows"
    std::string arch;              // "x86_64"
    std::string bundle_type;       // "deb" / "nsis"; empty means the program carries no installer kind
    // Every wait for the server (connecting, the answer's head, each read of a body; the whole manifest).
    std::optional<std::chrono::milliseconds> wait_limit = std::chrono::seconds(30);
    // A transfer that moves less than 1 KiB in this long fails, however it keeps itself alive.
    std::chrono::milliseconds minimum_rate_window = std::chrono::seconds(30);
    // Bound on the whole update check, from the request to the end of the manifest.
    std::optional<std::chrono::milliseconds> overall_limit = std::chrono::seconds(60);
    std::filesystem::path temp_root;              // where the installer is written
    std::vector<std::string> launcher_arguments;  // handed on to a Windows installer
    std::optional<std::string> system_root;       // %SYSTEMROOT% on Windows, for msiexec
    // A PEM file of certificate authorities trusted besides the system's (config::kExtraCaFile); empty: none.
    std::string extra_certificate_authorities;

    // The compiled-in configuration for the platform this program was built for.
    [[nodiscard]] static Settings defaults();

    // "<target>-<arch>-<bundle type>", then "<target>-<arch>".
    [[nodiscard]] std::vector<std::string> platform_keys() const;
};

// An update that is due: what the page is shown, plus where to get it.
struct UpdateOffer {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    nlohmann::json raw_json;
    std::string download_url;
    std::string signature;

    // {"available": true, "currentVersion", "version", "date"?, "body"?, "rawJson"} for the page.
    [[nodiscard]] nlohmann::json to_json() const;
};

// Progress of a download: started (with the expected length when the server gives one), one progress
// event per received piece, finished.
struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    std::optional<std::uint64_t> content_length;  // started only
    std::uint64_t chunk_length = 0;               // progress only

    // {"event": "Started", "data": {"contentLength": n|null}}, {"event": "Progress", "data": {"chunkLength":
    // n}},
    // {"event": "Finished"}.
    [[nodiscard]] nlohmann::json to_json() const;
};

using DownloadEventHandler = std::function<void(const DownloadEvent&)>;

// The endpoint with its placeholders (also percent-encoded) replaced.
[[nodiscard]] std::string resolve_endpoint(const Settings& settings);

class Updater {
  public:
    explicit Updater(Settings settings);

    // An offer when the published version is greater than the running one; std::nullopt when no update is
    // due; the error text otherwise.
    [[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check() const;

    // The installer, downloaded and verified against the offer's signature. `on_event` may be empty.
    [[nodiscard]] std::expected<std::vector<std::byte>, std::string> download(
        const UpdateOffer& offer, const DownloadEventHandler& on_event) const;

    // Writes the verified installer and starts it; the value is the written installer's path. On success the
    // caller ends the process with code 0. `launcher` is only used during the call.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> install(
        const UpdateOffer& offer, std::span<const std::byte> installer, InstallerLauncher& launcher) const;

    // download() then install().
    [[nodiscard]] std::expected<std::filesystem::path, std::string> download_and_install(
        const UpdateOffer& offer, const DownloadEventHandler& on_event, InstallerLauncher& launcher) const;

    [[nodiscard]] const Settings& settings() const { return settings_; }

  private:
    Settings settings_;
};

}  // namespace velmora::updater
