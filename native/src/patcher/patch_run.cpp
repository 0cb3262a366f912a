#include "velmora/patcher/patch_run.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "file_transfer.h"
#include "velmora/net/http_client.h"
#include "velmora/net/url_reader.h"
#include "velmora/patcher/file_digest.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/patcher/patch_address.h"
#include "velmora/platform/file.h"
#include "velmora/platform/system_error.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

std::string to_json(const PatchProgress& progress) {
    nlohmann::ordered_json object;
    object["percentage"] = progress.percentage;
    object["status_text"] = progress.status_text;
    object["file_text"] = progress.file_text;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

void send(const ProgressSink& progress, std::uint32_t percentage, std::string status_text,
          std::string file_text) {
    if (!progress) {
        return;
    }
    try {
        progress(PatchProgress{percentage, std::move(status_text), std::move(file_text)});
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Progress is fire and forget: a listener's failure never changes the run.
    }
}

std::uint32_t check_percentage(std::size_t index, std::size_t count) {
    return static_cast<std::uint32_t>(15 + (static_cast<std::uint64_t>(index) * 35) / count);
}

std::uint32_t download_percentage(std::size_t index, std::size_t count) {
    return static_cast<std::uint32_t>(50 + (static_cast<std::uint64_t>(index) * 50) / count);
}

// Fetches one element of the update list and puts it in place. False when the target was not replaced.
bool download_one(net::HttpClient& client, const std::string& root, const std::string& game_dir,
                  const ServerFile& element) {
    const auto url = net::read_http_url(file_address(root, element.path));
    if (!url) {
        return false;
    }
    // A partial that proves not to be a prefix of the file is dropped, and the file fetched once more whole.
    for (const bool may_resume : {true, false}) {
        FileTransfer transfer(game_dir, element, may_resume);
        if (!transfer.begin()) {
            return false;
        }
        const net::HeadHandler on_head = [&transfer](const net::ResponseHead& head) {
            return transfer.on_head(head);
        };
        const net::BodySink on_body = [&transfer](std::span<const std::byte> piece) {
            return transfer.on_body(piece);
        };
        const auto reply = client.get(*url, on_head, on_body, transfer.request_headers());
        switch (transfer.end(reply.has_value())) {
            case FileTransfer::Ending::replaced:
                return true;
            case FileTransfer::Ending::failed:
                return false;
            case FileTransfer::Ending::start_over:
                break;
        }
    }
    return false;
}

// Removes the partials the update list does not continue, and those too old to trust, from the folders of
// the listed files.
void remove_unwanted_partials(const std::string& game_dir, const Manifest& manifest,
                              const std::vector<ServerFile>& update_list) {
    std::set<fs::path> folders;
    std::set<std::string_view> seen;
    for (const auto& entry : manifest.files) {
        if (!is_plain_relative(entry.path)) {
            continue;
        }
        // Once per folder; never one reached through a link that leads out of the game folder.
        const std::string_view path = entry.path;
        const auto separator = path.find_last_of("/\\");
        const std::string_view folder =
            separator == std::string_view::npos ? std::string_view() : path.substr(0, separator);
        if (seen.insert(folder).second && (folder.empty() || !leads_out_of_folder(game_dir, folder))) {
            folders.insert(local_target(game_dir, entry.path).parent_path());
        }
    }
    std::set<std::string> wanted;
    for (const auto& element : update_list) {
        wanted.insert(partial_name(element));
    }
    remove_stale_partials(folders, wanted);
}

bool is_current(const ServerFile& entry, const fs::path& target) {
    std::error_code error;
    if (entry.hash) {
        const auto digest = file_digest(target, error);
        return digest && *digest == *entry.hash;
    }
    const auto length = platform::reported_length(target, error);
    return length && *length == entry.size;
}

}  // namespace

velmora::Outcome run_patch(const RunSettings& settings, const std::string& game_dir,
                           const std::string& game_id, const ProgressSink& progress) {
    const std::string root = patch_root(settings.server_base, game_id);
    const std::string manifest_text = manifest_address(root);

    send(progress, 5, "Conectando ao servidor...", "Baixando manifesto...");

    net::ClientSettings client_settings;
    client_settings.max_redirects = settings.max_redirects;
    client_settings.wait_limit = settings.wait_limit;
    client_settings.minimum_rate = net::MinimumRate{net::kDefaultMinimumRate.bytes, settings.min_rate_window};
    net::HttpClient client(std::move(client_settings));

    const auto connection_failure = [&](const velmora::Error& failure) {
        return Outcome::failure("Falha de conexão em " + manifest_text + ": " + failure.text);
    };
    const auto unreadable_manifest = [] {
        return Outcome::failure("Falha ao processar manifesto: " +
                                net::failure(net::FailureKind::decode).text);
    };

    const auto manifest_url = net::read_http_url(manifest_text);
    if (!manifest_url) {
        return connection_failure(net::failure(net::FailureKind::builder));
    }
    std::string body;
    bool too_large = false;
    const net::HeadHandler keep_if_success = [&too_large](const net::ResponseHead& head) {
        const auto length = head.content_length();
        too_large = length && *length > kMaxManifestBytes;
        return head.success() && !too_large;
    };
    const net::BodySink collect = [&body, &too_large](std::span<const std::byte> piece) {
        if (piece.size() > kMaxManifestBytes - body.size()) {
            too_large = true;  // stop as soon as more arrives than a manifest may hold
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    const auto reply = client.get(*manifest_url, keep_if_success, collect, {}, net::BodyWait::whole_body);
    if (!reply) {
        // A body that breaks off or does not arrive in time came with a success status.
        return reply.error().code == net::FailureKind::body ? unreadable_manifest()
                                                            : connection_failure(reply.error());
    }
    if (!reply.value().success()) {
        return Outcome::failure("Servidor recusou o manifesto (HTTP " +
                                net::status_text(reply.value().status) + ").");
    }
    if (too_large) {
        return Outcome::failure("Falha ao processar manifesto: the manifest is larger than 64 MiB");
    }
    auto read = read_manifest(body);
    if (!read) {
        return unreadable_manifest();
    }
    const Manifest manifest = std::move(read).value();
    std::string().swap(body);

    std::error_code error;
    const fs::path folder = game_folder(game_dir);
    if (!game_dir.empty() && !platform::reported_length(folder, error)) {
        fs::create_directories(folder, error);
        if (error) {
            return Outcome::failure(platform::system_error_text(error.value()));
        }
    }

    std::vector<ServerFile> update_list;
    const std::size_t entry_count = manifest.files.size();
    for (std::size_t index = 0; index < entry_count; ++index) {
        const ServerFile& entry = manifest.files[index];
        send(progress, check_percentage(index, entry_count), "Verificando integridade...",
             "Analisando: " + entry.path);
        if (!is_plain_relative(entry.path)) {
            continue;  // it would point outside the game folder
        }
        if (!is_current(entry, local_target(game_dir, entry.path))) {
            update_list.push_back(entry);
        }
    }

    remove_unwanted_partials(game_dir, manifest, update_list);

    const std::size_t update_count = update_list.size();
    std::size_t failed = 0;
    for (std::size_t index = 0; index < update_count; ++index) {
        const ServerFile& element = update_list[index];
        send(progress, download_percentage(index, update_count),
             "Baixando atualizações (" + std::to_string(index + 1) + " de " + std::to_string(update_count) +
                 ")...",
             "Baixando: " + element.path);
        if (!download_one(client, root, game_dir, element)) {
            ++failed;
        }
    }

    send(progress, 100, "Arquivos atualizados!", "Pronto para jogar.");

    if (failed > 0) {
        return Outcome::failure("Falha ao atualizar " + std::to_string(failed) + " de " +
                                std::to_string(update_count) + " arquivo(s).");
    }
    return Outcome::success("Verificação concluída. " + std::to_string(update_count) +
                            " arquivo(s) atualizado(s).");
}

}  // namespace velmora::patcher
