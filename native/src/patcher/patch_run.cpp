#include "velmora/patcher/patch_run.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "velmora/net/http_client.h"
#include "velmora/net/url_reader.h"
#include "velmora/patcher/file_digest.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/manifest.h"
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

// Downloads go to disk in pieces of this size as they arrive.
constexpr std::size_t kWritePiece = std::size_t{8} * 1024;
constexpr int kTemporaryNameAttempts = 16;

void send(const ProgressSink& progress, std::uint32_t percentage, std::string status_text,
          std::string file_text) {
    if (!progress) {
        return;
    }
    try {
        progress(PatchProgress{percentage, std::move(status_text), std::move(file_text)});
    } catch (...) {
        // Progress is fire and forget: a listener's failure never changes the run.
    }
}

std::uint32_t check_percentage(std::size_t index, std::size_t count) {
    return static_cast<std::uint32_t>(15 + (static_cast<std::uint64_t>(index) * 35) / count);
}

std::uint32_t download_percentage(std::size_t index, std::size_t count) {
    return static_cast<std::uint32_t>(50 + (static_cast<std::uint64_t>(index) * 50) / count);
}

// A new file beside a download's target that is removed again unless it was moved over the target.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { discard(); }

    [[nodiscard]] bool create_beside(const fs::path& target) {
        std::random_device random;
        for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
            const auto tag = (static_cast<std::uint64_t>(random()) << 32) | random();
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(tag));
            fs::path name(".");
            name += target.filename();
            name += suffix;
            fs::path candidate = target.parent_path() / name;
            std::error_code error;
            file_ = platform::File::create_new(candidate, error);
            if (file_.is_open()) {
                path_ = std::move(candidate);
                return true;
            }
            if (error != std::errc::file_exists) {
                return false;
            }
        }
        return false;
    }

    [[nodiscard]] bool write(std::span<const std::byte> bytes) {
        std::error_code error;
        while (!bytes.empty()) {
            const auto piece = bytes.first(std::min(bytes.size(), kWritePiece));
            if (!file_.write_all(piece, error)) {
                return false;
            }
            bytes = bytes.subspan(piece.size());
        }
        return true;
    }

    [[nodiscard]] bool close() {
        std::error_code error;
        return file_.close(error);
    }

    // Moves the file over the target; on success it is no longer this object's to remove.
    [[nodiscard]] bool replace(const fs::path& target) {
        std::error_code error;
        fs::rename(path_, target, error);
        if (error) {
            return false;
        }
        path_.clear();
        return true;
    }

    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    void discard() {
        std::error_code error;
        (void)file_.close(error);
        if (!path_.empty()) {
            fs::remove(path_, error);
            path_.clear();
        }
    }

    platform::File file_;
    fs::path path_;
};

// Fetches one file of the update list and puts it in place. False when the target was not replaced.
bool download_one(net::HttpClient& client, const std::string& root, const std::string& game_dir,
                  const ServerFile& element) {
    const fs::path target = local_target(game_dir, element.path);
    std::error_code ignored;
    fs::create_directories(target.parent_path(), ignored);  // a missing folder makes the file creation fail

    const auto url = net::read_http_url(file_address(root, element.path));
    if (!url) {
        return false;
    }

    TemporaryFile temporary;
    bool refused = false;
    bool stored = true;
    std::uint64_t received = 0;
    const net::HeadHandler on_head = [&](const net::ResponseHead& head) {
        if (!head.success()) {
            refused = true;  // an error page is never taken for the file
            return false;
        }
        stored = temporary.create_beside(target);
        return stored;
    };
    const net::BodySink on_body = [&](std::span<const std::byte> piece) {
        stored = temporary.write(piece);
        received += piece.size();
        return stored;
    };
    const auto reply = client.get(*url, on_head, on_body);
    if (!reply || refused || !stored || temporary.path().empty() || !temporary.close()) {
        return false;
    }

    if (element.hash) {
        std::error_code error;
        const auto digest = file_digest(temporary.path(), error);
        if (!digest || *digest != *element.hash) {
            return false;
        }
    } else if (received != element.size) {
        return false;  // a short or overlong body is not the listed file
    }
    return temporary.replace(target);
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
    const net::HeadHandler keep_if_success = [](const net::ResponseHead& head) { return head.success(); };
    const net::BodySink collect = [&body](std::span<const std::byte> piece) {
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
