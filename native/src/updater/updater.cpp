/*
 * Checks for an update, downloads it and starts its installer, all driven by one Settings value.
 * check() fills in the endpoint, fetches the manifest and returns an offer only for a newer
 * version. download() takes that offer, collects the file in memory and returns it once its
 * signature has passed. install() hands the bytes on to be written and launched. An empty optional
 * from check() means there is nothing to install, while failures come back as text.
 */
#include "velmora/updater/updater.h"

#include <cstdlib>
#include <system_error>

#include "velmora/app/config.h"
#include "velmora/net/http_client.h"
#include "velmora/updater/manifest.h"
#include "velmora/updater/minisign.h"
#include "velmora/updater/version.h"

namespace velmora::updater {
namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kManifestTooLarge = "the update manifest is larger than 1 MiB";

// The search resumes after the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool is_plain_http(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) {
            return false;
        }
    }
    return true;
}

// `overall_limit`: for the check only; an installer may take long on a slow line, as long as it moves.
net::HttpClient make_client(const Settings& settings,
                            std::optional<std::chrono::milliseconds> overall_limit) {
    net::ClientSettings client;
    client.wait_limit = settings.wait_limit;
    client.minimum_rate = net::MinimumRate{net::kDefaultMinimumRate.bytes, settings.minimum_rate_window};
    client.overall_limit = overall_limit;
    client.user_agent = "velmora-launcher-updater/" + settings.current_version;
    client.certificate_authorities = settings.extra_certificate_authorities;
    return net::HttpClient(std::move(client));
}

}  // namespace

Settings Settings::defaults() {
    Settings settings;
    settings.endpoint = config::server_base() + "/launcher/update.json";
    settings.allow_plain_http = true;
    settings.public_key = std::string(config::kUpdatePublicKey);
    settings.current_version = std::string(config::kVersion);
    settings.product_name = std::string(config::kProductName);
    settings.extra_certificate_authorities = std::string(config::kExtraCaFile);
#ifdef _WIN32
    settings.target = "windows";
    settings.bundle_type = "nsis";
    // With the variable unset, system_root stays empty and msiexec_path() uses its default Windows
    // folder.
    if (const char* system_root = std::getenv("SYSTEMROOT")) {
        settings.system_root = system_root;
    }
#else
    settings.target = "linux";
    settings.bundle_type = "deb";
#endif
    settings.arch = "x86_64";
    std::error_code error;
    // The overload with an error code returns an empty path on failure instead of throwing.
    settings.temp_root = std::filesystem::temp_directory_path(error);
    return settings;
}

// Ordered from specific to general, because pick_platform() takes the first match:
// "linux-x86_64-deb" comes before "linux-x86_64". Without a bundle type only the general key
// remains.
std::vector<std::string> Settings::platform_keys() const {
    std::vector<std::string> keys;
    if (!bundle_type.empty()) {
        keys.push_back(target + "-" + arch + "-" + bundle_type);
    }
    keys.push_back(target + "-" + arch);
    return keys;
}

// Fills the placeholders in the endpoint: with target "windows" and arch "x86_64",
// "/{{target}}/{{arch}}" becomes "/windows/x86_64". An endpoint without placeholders is returned
// unchanged.
std::string resolve_endpoint(const Settings& settings) {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", settings.current_version},
        {"target", settings.target},
        {"arch", settings.arch},
        {"bundle_type", settings.bundle_type.empty() ? "unknown" : settings.bundle_type},
    };
    std::string url = settings.endpoint;
    for (const auto& [name, value] : values) {
        const std::string key(name);
        replace_all(url, "{{" + key + "}}", value);
        // The braces may arrive percent-encoded, with hex digits in either case, so both spellings
        // are replaced too.
        replace_all(url, "%7B%7B" + key + "%7D%7D", value);
        replace_all(url, "%7b%7b" + key + "%7d%7d", value);
    }
    return url;
}

nlohmann::json UpdateOffer::to_json() const {
    nlohmann::json offer = {{"available", true},
                            {"currentVersion", current_version},
                            {"version", version},
                            {"rawJson", raw_json}};
    // Absent values get no key at all, rather than a null.
    if (date) {
        offer["date"] = *date;
    }
    if (body) {
        offer["body"] = *body;
    }
    return offer;
}

nlohmann::json DownloadEvent::to_json() const {
    switch (kind) {
        case Kind::started:
            return {
                {"event", "Started"},
                {"data", {{"contentLength", content_length ? nlohmann::json(*content_length) : nullptr}}}};
        case Kind::progress:
            return {{"event", "Progress"}, {"data", {{"chunkLength", chunk_length}}}};
        case Kind::finished:
            break;
    }
    return {{"event", "Finished"}};
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {}

std::expected<std::optional<UpdateOffer>, std::string> Updater::check() const {
    const auto url = resolve_endpoint(settings_);
    // Tested on the resolved address, after the placeholders have been filled in.
    if (!settings_.allow_plain_http && is_plain_http(url)) {
        return std::unexpected(std::string(kInsecureEndpoint));
    }
    auto client = make_client(settings_, settings_.overall_limit);
    std::string body;
    bool too_large = false;
    // A declared length over the limit ends the transfer before any of the body is read. Without a
    // declared length, on_body enforces the limit.
    const net::HeadHandler on_head = [&too_large](const net::ResponseHead& head) {
        const auto length = head.content_length();
        too_large = length && *length > kMaxManifestBytes;
        return !too_large;
    };
    const net::BodySink on_body = [&body, &too_large](std::span<const std::byte> piece) {
        // Subtracting is safe because body.size() never passes the limit, and unlike adding the
        // two sizes it cannot overflow.
        if (piece.size() > kMaxManifestBytes - body.size()) {
            too_large = true;  // stop as soon as more arrives than a manifest may hold
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    const auto response =
        client.get(url, on_head, on_body, {{"Accept", "application/json"}}, net::BodyWait::whole_body);
    if (!response.has_value()) {
        return std::unexpected(response.error().text);
    }
    const auto& head = response.value();
    // The server's way of saying that there is no update; there is no body to parse.
    if (head.status == 204) {
        return std::optional<UpdateOffer>();
    }
    if (!head.success()) {
        return std::unexpected(std::string(kNoValidRelease));
    }
    // Comes after the status test, so an oversized error page is reported as a bad response and
    // not as a large manifest.
    if (too_large) {
        return std::unexpected(std::string(kManifestTooLarge));
    }
    auto manifest = read_manifest(body);
    if (!manifest.has_value()) {
        return std::unexpected(manifest.error());
    }
    const auto running = parse_version(settings_.current_version);
    if (!running.has_value()) {
        return std::unexpected("invalid running version: " + running.error());
    }
    // An equal or older version gives no offer. Build metadata does not count: 1.2.0+5 is no
    // update for a running 1.2.0.
    if (manifest.value().version <= running.value()) {
        return std::optional<UpdateOffer>();
    }
    // Looked up only once the version is known to be newer, so a `platforms` object without this
    // platform is no error for an up-to-date launcher.
    auto entry = pick_platform(manifest.value(), settings_.platform_keys());
    if (!entry.has_value()) {
        return std::unexpected(entry.error());
    }
    UpdateOffer offer;
    offer.current_version = settings_.current_version;
    // The canonical text, so a manifest version of "v1.3.0" is offered as "1.3.0".
    offer.version = manifest.value().version.text();
    offer.date = manifest.value().pub_date;
    offer.body = manifest.value().notes;
    offer.raw_json = std::move(manifest.value().raw);
    offer.download_url = std::move(entry.value().url);
    offer.signature = std::move(entry.value().signature);
    return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<std::vector<std::byte>, std::string> Updater::download(
    const UpdateOffer& offer, const DownloadEventHandler& on_event) const {
    // Lets callers pass an empty handler, which would throw if it were called.
    const auto emit = [&on_event](const DownloadEvent& event) {
        if (on_event) {
            on_event(event);
        }
    };
    std::vector<std::byte> installer;
    bool too_large = false;
    auto client = make_client(settings_, std::nullopt);
    const auto on_head = [&](const net::ResponseHead& head) {
        // Stops before any event is sent; the status itself is reported after the transfer.
        if (!head.success()) {
            return false;
        }
        emit({DownloadEvent::Kind::started, head.content_length(), 0});
        return true;
    };
    const auto on_body = [&](std::span<const std::byte> piece) {
        // Checked before the piece is added, so the buffer never grows past the limit.
        if (installer.size() + piece.size() > kMaxDownloadBytes) {
            too_large = true;
            return false;
        }
        installer.insert(installer.end(), piece.begin(), piece.end());
        emit({DownloadEvent::Kind::progress, std::nullopt, piece.size()});
        return true;
    };
    const auto result =
        client.get(offer.download_url, on_head, on_body, {{"Accept", "application/octet-stream"}});
    if (!result.has_value()) {
        return std::unexpected(result.error().text);
    }
    if (!result.value().success()) {
        return std::unexpected("Download request failed with status: " +
                               net::status_text(result.value().status));
    }
    if (too_large) {
        return std::unexpected("the update download is larger than " + std::to_string(kMaxDownloadBytes) +
                               " bytes");
    }
    // Marks the end of the transfer, not of the checks: a signature error can still follow this
    // event.
    emit({DownloadEvent::Kind::finished, std::nullopt, 0});

    const auto verified = verify_minisign(settings_.public_key, offer.signature, installer);
    if (!verified.has_value()) {
        return std::unexpected(verified.error());
    }
    return installer;
}

// Expects the bytes that download() returned, as the signature is checked there and not here.
std::expected<std::filesystem::path, std::string> Updater::install(const UpdateOffer& offer,
                                                                   std::span<const std::byte> installer,
                                                                   InstallerLauncher& launcher) const {
    InstallContext context;
    context.product = settings_.product_name;
    context.version = offer.version;
    // Any target other than exactly "windows" is handled as Linux.
    context.windows = settings_.target == "windows";
    context.temp_root = settings_.temp_root;
    context.launcher_arguments = settings_.launcher_arguments;
    context.system_root = settings_.system_root;
    // The namespace is needed: a plain install would find this member function instead of the free
    // one.
    return updater::install(installer, context, launcher);
}

// Nothing is written to disk or launched unless the download and its signature check succeed.
std::expected<std::filesystem::path, std::string> Updater::download_and_install(
    const UpdateOffer& offer, const DownloadEventHandler& on_event, InstallerLauncher& launcher) const {
    const auto installer = download(offer, on_event);
    if (!installer.has_value()) {
        return std::unexpected(installer.error());
    }
    return install(offer, installer.value(), launcher);
}

}  // namespace velmora::updater
