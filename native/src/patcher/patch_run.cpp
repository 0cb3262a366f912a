#include "velmora/patcher/patch_run.h"

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "check_records.h"
#include "chunk_lists.h"
#include "download_pass.h"
#include "folder_check.h"
#include "velmora/net/concurrent_client.h"
#include "velmora/net/throttle.h"
#include "velmora/net/url_reader.h"
#include "velmora/patcher/local_path.h"
#include "velmora/patcher/manifest.h"
#include "velmora/patcher/mirror_pool.h"
#include "velmora/patcher/partial_file.h"
#include "velmora/patcher/patch_address.h"
#include "velmora/patcher/signed_manifest.h"
#include "velmora/platform/file.h"
#include "velmora/platform/system_error.h"
#include "velmora/signing/minisign.h"

namespace velmora::patcher {

namespace fs = std::filesystem;

std::string to_json(const PatchProgress& progress, ProgressJson form) {
    return to_json_value(progress, form)
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json to_json_value(const PatchProgress& progress, ProgressJson form) {
    nlohmann::ordered_json object;
    object["percentage"] = progress.percentage;
    object["status_text"] = progress.status_text;
    object["file_text"] = progress.file_text;
    if (form == ProgressJson::texts_and_keys) {
        object["status_key"] = progress.status_message.key;
        object["status_args"] = progress.status_message.args;
        object["file_key"] = progress.file_message.key;
        object["file_args"] = progress.file_message.args;
    }
    return object;
}

std::string to_json(const TransferProgress& progress) {
    return to_json_value(progress).dump();
}

nlohmann::ordered_json to_json_value(const TransferProgress& progress) {
    nlohmann::ordered_json object;
    object["bytes_done"] = progress.bytes_done;
    object["bytes_to_fetch"] = progress.bytes_to_fetch;
    object["bytes_per_second"] = progress.bytes_per_second;
    object["bytes_to_receive"] = progress.bytes_to_receive;
    object["bytes_received"] = progress.bytes_received;
    object["seconds_left"] = progress.seconds_left ? nlohmann::ordered_json(*progress.seconds_left)
                                                   : nlohmann::ordered_json(nullptr);
    object["paused"] = progress.paused;
    object["speed_limit"] = progress.speed_limit;
    return object;
}

DownloadControl::DownloadControl() : throttle_(std::make_shared<net::Throttle>()) {}

void DownloadControl::set_speed_limit(std::uint64_t bytes_per_second) {
    throttle_->set_limit(bytes_per_second);
}

std::uint64_t DownloadControl::speed_limit() const {
    return throttle_->limit();
}

void DownloadControl::set_paused(bool paused) {
    throttle_->set_paused(paused);
}

bool DownloadControl::paused() const {
    return throttle_->paused();
}

namespace {

// A line of the display: its Portuguese text and what names it for a page in another language.
struct Line {
    std::string text;
    ProgressMessage message;
};

void send(const ProgressSink& progress, std::uint32_t percentage, Line status, Line file) {
    if (!progress) {
        return;
    }
    try {
        progress(PatchProgress{percentage, std::move(status.text), std::move(file.text),
                               std::move(status.message), std::move(file.message)});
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

// Whether the run examines an entry: a plain relative path that is none of the launcher's own files in the
// game folder (the check records, the record of accepted manifests, the chunk lists).
bool is_examined(const ServerFile& entry) {
    return is_plain_relative(entry.path) && !names_check_records(entry.path) &&
           !names_accepted_record(entry.path) && !names_chunk_lists(entry.path);
}

struct FetchedBody {
    net::ResponseHead head;
    std::string body;  // only of a success
    bool too_large = false;
};

// GETs a body that is held whole in memory, refusing more than `cap` bytes; `digest`, when given, is fed the
// body as it arrives.
std::expected<FetchedBody, velmora::Error> fetch_small_body(net::ConcurrentClient& client,
                                                            const std::string& address, std::uint64_t cap,
                                                            signing::Blake2b512Stream* digest = nullptr) {
    const auto url = net::read_http_url(address);
    if (!url) {
        return std::unexpected(net::failure(net::FailureKind::builder));
    }
    FetchedBody fetched;
    const net::HeadHandler keep_if_success = [&fetched, cap](const net::ResponseHead& head) {
        const auto length = head.content_length();
        fetched.too_large = length && *length > cap;
        return head.success() && !fetched.too_large;
    };
    const net::BodySink collect = [&fetched, cap, digest](std::span<const std::byte> piece) {
        if (piece.size() > cap - fetched.body.size()) {
            fetched.too_large = true;  // stop as soon as more arrives than the body may hold
            return false;
        }
        fetched.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        if (digest != nullptr) {
            digest->update(piece);
        }
        return true;
    };
    auto reply = client.get(*url, keep_if_success, collect, {}, net::BodyWait::whole_body);
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    fetched.head = std::move(reply).value();
    return fetched;
}

// Removes the partials the update list does not continue, and those too old to trust, from the folders of
// the listed files.
void remove_unwanted_partials(const std::string& game_dir, const Manifest& manifest,
                              const std::vector<ServerFile>& update_list) {
    std::set<fs::path> folders;
    std::set<std::string_view> seen;
    for (const auto& entry : manifest.files) {
        if (!is_examined(entry)) {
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

// The mirrors the main host lists beside the manifest; none when it lists none, or the list cannot be
// fetched or read: a run goes on from the main host alone, as it would without a list.
std::vector<std::string> listed_mirrors(net::ConcurrentClient& client, const std::string& root,
                                        const std::string& server_base) {
    const auto url = net::read_http_url(root + "/" + std::string(kMirrorListName));
    if (!url) {
        return {};
    }
    // An error page is read to its end too (within the cap), so that the connection stays for the files.
    std::string body;
    const net::HeadHandler within_cap = [](const net::ResponseHead& head) {
        const auto length = head.content_length();
        return !length || *length <= kMaxMirrorListBytes;
    };
    const net::BodySink collect = [&body](std::span<const std::byte> piece) {
        if (piece.size() > kMaxMirrorListBytes - body.size()) {
            return false;
        }
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    };
    const auto reply = client.get(*url, within_cap, collect, {}, net::BodyWait::whole_body);
    if (!reply || !reply->success()) {
        return {};
    }
    auto mirrors = read_mirror_list(body, server_base);
    return mirrors ? std::move(mirrors).value() : std::vector<std::string>();
}

// A size in decimal units as the page writes it in Portuguese: one decimal below 10 ("3,9 MB"), none above
// ("312 MB"); rounded up, since it says how much is missing.
std::string size_text(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 5> kUnits = {"B", "kB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    std::uint64_t scale = 1;
    while (unit + 1 < kUnits.size() && bytes >= scale * 1000) {
        scale *= 1000;
        ++unit;
    }
    std::string text;
    if (unit > 0 && bytes < scale * 10) {
        const std::uint64_t tenths = (bytes * 10 + scale - 1) / scale;  // below 100
        text = tenths >= 100 ? "10" : std::to_string(tenths / 10) + "," + std::to_string(tenths % 10);
    } else {
        text = std::to_string((bytes + scale - 1) / scale);
    }
    return text + " " + std::string(kUnits[unit]);
}

// A file the run put in place, with the stamp it had just after.
struct PlacedFile {
    std::string path;
    std::string hash;
    platform::FileStamp stamp;
};

// Records the files the run put in place, so the start-up check that follows an install reads none of them.
// A file's record needs its stamp to have settled (time_to_settle: a tenth of a second for stamps of a fine
// clock, two seconds for whole seconds): the run waits for the newest, at most that long, and records each
// file whose stamp has not moved since it was put in place (a later change by someone else shows there). The
// player sees the final event meanwhile.
void record_placed_files(const std::string& game_dir, const std::vector<PlacedFile>& placed,
                         CheckRecords& fresh) {
    std::chrono::nanoseconds wait{0};
    for (const PlacedFile& file : placed) {
        wait = std::max(wait, time_to_settle(file.stamp));
    }
    if (wait.count() > 0) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, kSettleTime));
    }
    for (const PlacedFile& file : placed) {
        std::error_code error;
        const auto stamp = platform::file_stamp(local_target(game_dir, file.path), error);
        if (stamp && *stamp == file.stamp && !recently_changed(*stamp)) {
            fresh.record(file.path, file.hash, *stamp);
        }
    }
}

// Whether an entry without a hash is current: its target's reported length equals the listed size.
bool has_listed_length(const ServerFile& entry, const fs::path& target) {
    std::error_code error;
    const auto length = platform::reported_length(target, error);
    return length && *length == entry.size;
}

}  // namespace

velmora::Outcome run_patch(const RunSettings& settings, const std::string& game_dir,
                           const std::string& game_id, const ProgressSink& progress,
                           const TransferSink& transfer_progress) {
    const std::string root = patch_root(settings.server_base, game_id);
    const std::string manifest_text = manifest_address(root);

    send(progress, 5, {"Conectando ao servidor...", {"patch_connecting", {}}},
         {"Baixando manifesto...", {"patch_fetching_manifest", {}}});

    net::ClientSettings client_settings;
    client_settings.max_redirects = settings.max_redirects;
    client_settings.wait_limit = settings.wait_limit;
    client_settings.minimum_rate = net::MinimumRate{net::kDefaultMinimumRate.bytes, settings.min_rate_window};
    if (settings.control) {
        client_settings.throttle = settings.control->throttle();
    }
    client_settings.certificate_authorities = settings.extra_certificate_authorities;
    // One client serves the whole run, the manifest's request and the files', so connections are reused.
    net::ConcurrentClient client(std::move(client_settings), settings.max_transfers);

    const auto connection_failure = [&](const velmora::Error& failure) {
        return Outcome::failure("Falha de conexão em " + manifest_text + ": " + failure.text);
    };
    const auto unreadable_manifest = [] {
        return Outcome::failure("Falha ao processar manifesto: " +
                                net::failure(net::FailureKind::decode).text);
    };

    const std::string signature_text = root + "/" + std::string(kManifestSignatureName);
    const bool signed_run = settings.manifest_public_key.find_first_not_of(' ') != std::string::npos;
    std::string signature;
    if (signed_run) {
        // The signature first: nothing the manifest says is believed before it is checked.
        auto fetched = fetch_small_body(client, signature_text, kMaxSignatureBytes);
        if (!fetched) {
            return Outcome::failure("Falha de conexão em " + signature_text + ": " + fetched.error().text);
        }
        if (!fetched->head.success()) {
            return Outcome::failure("Manifesto recusado: o servidor não publicou a assinatura (HTTP " +
                                    net::status_text(fetched->head.status) + ").");
        }
        if (fetched->too_large) {
            return Outcome::failure("Manifesto recusado: assinatura inválida (the signature is larger than " +
                                    std::to_string(kMaxSignatureBytes / 1024) + " KiB).");
        }
        signature = std::move(fetched->body);
    }

    // A prehashed signature's message is the manifest's BLAKE2b-512 digest: made while the manifest arrives,
    // so that the check, once it is here, is two Ed25519 verifications.
    std::optional<signing::Blake2b512Stream> manifest_digest;
    if (signed_run && signing::is_prehashed(signature)) {
        manifest_digest.emplace();
    }
    auto fetched = fetch_small_body(client, manifest_text, kMaxManifestBytes,
                                    manifest_digest ? &*manifest_digest : nullptr);
    if (!fetched) {
        // A body that breaks off or does not arrive in time came with a success status.
        return fetched.error().code == net::FailureKind::body ? unreadable_manifest()
                                                              : connection_failure(fetched.error());
    }
    if (!fetched->head.success()) {
        return Outcome::failure("Servidor recusou o manifesto (HTTP " +
                                net::status_text(fetched->head.status) + ").");
    }
    if (fetched->too_large) {
        return Outcome::failure("Falha ao processar manifesto: the manifest is larger than 64 MiB");
    }
    std::string body = std::move(fetched->body);
    const fs::path folder = game_folder(game_dir);
    std::optional<ManifestClaims> claims;
    if (signed_run) {
        // The digest was fed exactly the pieces the body was made of, in the same order.
        const auto digest = manifest_digest ? manifest_digest->finish() : std::nullopt;
        auto checked = check_manifest_signature(
            settings.manifest_public_key, signature, std::as_bytes(std::span(body)), game_id,
            std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()),
            newest_accepted(folder, game_id), digest ? &*digest : nullptr);
        if (!checked) {
            return Outcome::failure(std::move(checked).error());
        }
        claims = std::move(checked).value();
    }
    auto read = read_manifest(body);
    if (!read) {
        return unreadable_manifest();
    }
    const Manifest manifest = std::move(read).value();
    std::string().swap(body);
    if (signed_run) {
        // A signed manifest vouches for content only through digests: a length says nothing of the bytes.
        for (const ServerFile& entry : manifest.files) {
            if (!entry.hash) {
                return Outcome::failure("Manifesto recusado: a entrada " + entry.path +
                                        " não tem digest SHA-256.");
            }
        }
    }

    std::error_code error;
    if (!game_dir.empty() && !platform::reported_length(folder, error)) {
        if (!platform::create_folders(folder, error)) {
            return Outcome::failure(platform::system_error_text(error.value()));
        }
    }
    if (claims && newest_accepted(folder, game_id) != claims->published) {
        // Kept before any file changes, so a run that ends part way still refuses older manifests.
        if (!record_accepted(folder, *claims, error)) {
            return Outcome::failure("Falha ao registrar o manifesto aceito: " +
                                    platform::system_error_text(error.value()));
        }
    }

    // The digests are made on a thread per core, while the events go out here in manifest order.
    std::vector<std::size_t> hashed;
    for (std::size_t index = 0; index < manifest.files.size(); ++index) {
        const ServerFile& entry = manifest.files[index];
        if (entry.hash && is_examined(entry)) {
            hashed.push_back(index);
        }
    }
    std::vector<ServerFile> update_list;
    CheckRecords fresh;
    CheckRecords trusted = CheckRecords::load(folder);
    {
        HashedEntryCheck check(
            game_dir, manifest.files, std::move(hashed), 0, &trusted,
            settings.trust_check_records ? RecordTrust::changed_and_current : RecordTrust::changed, &fresh);
        const std::size_t entry_count = manifest.files.size();
        for (std::size_t index = 0; index < entry_count; ++index) {
            const ServerFile& entry = manifest.files[index];
            send(progress, check_percentage(index, entry_count),
                 {"Verificando integridade...", {"patch_checking", {}}},
                 {"Analisando: " + entry.path, {"patch_checking_file", {entry.path}}});
            if (!is_examined(entry)) {
                continue;  // it would point outside the game folder, or is the launcher's own
            }
            const bool current = entry.hash ? check.is_current(index)
                                            : has_listed_length(entry, local_target(game_dir, entry.path));
            if (!current) {
                update_list.push_back(entry);
            }
        }
        // Best effort: without records the next start-up check reads every file. A start-up check that
        // found everything as recorded leaves the file as it is.
        if (!fresh.same_as(trusted)) {
            (void)fresh.save(folder);
        }
    }

    remove_unwanted_partials(game_dir, manifest, update_list);
    // The records of the files the pass may rebuild from chunks stay for it: their old versions are known by
    // them.
    {
        std::set<std::string_view> rebuilt;
        for (const ServerFile& element : update_list) {
            if (may_rebuild_from_chunks(element)) {
                rebuilt.insert(element.path);
            }
        }
        trusted.keep_only([&rebuilt](const std::string& path) { return rebuilt.contains(path); });
    }

    if (!update_list.empty()) {
        // Refused before the first byte rather than failing at 95%: a full disk is seen at once.
        const std::uint64_t needed = fetch_plan(game_dir, update_list).disk_space_needed;
        const auto space = fs::space(folder, error);
        if (!error && space.available < needed) {
            return Outcome::failure("Espaço em disco insuficiente: faltam " +
                                    size_text(needed - space.available) + " para baixar as atualizações.");
        }
    }

    const std::size_t update_count = update_list.size();
    std::size_t failed = 0;
    std::vector<PlacedFile> placed;
    if (update_count > 0) {
        const auto download_event = [&](std::size_t index) {
            const std::string number = std::to_string(index + 1);
            const std::string count = std::to_string(update_count);
            send(progress, download_percentage(index, update_count),
                 {"Baixando atualizações (" + number + " de " + count + ")...",
                  {"patch_downloading", {number, count}}},
                 {"Baixando: " + update_list[index].path,
                  {"patch_downloading_file", {update_list[index].path}}});
        };
        MirrorPool hosts(settings.server_base, listed_mirrors(client, root, settings.server_base));
        // With somewhere else to go, a transfer that stalls is moved rather than waited for: its client
        // gives up on it sooner.
        std::optional<net::ConcurrentClient> mirror_client;
        if (hosts.has_mirrors()) {
            net::ClientSettings stall_settings = client.settings();
            const auto window = settings.stall_window;
            stall_settings.minimum_rate =
                net::MinimumRate{static_cast<std::uint64_t>(kStallBytesPerSecond *
                                                            std::chrono::duration<double>(window).count()),
                                 window};
            mirror_client.emplace(std::move(stall_settings), settings.max_transfers);
        }
        DownloadPass pass(mirror_client ? *mirror_client : client, root, hosts, game_dir, update_list,
                          download_event, transfer_progress,
                          RetryPolicy{settings.attempts, settings.retry_wait});
        pass.use_records([&trusted](const std::string& path, const platform::FileStamp& stamp) {
            return trusted.recorded_hash(path, stamp);
        });
        pass.on_put_in_place([&](std::size_t index) {
            const ServerFile& element = update_list[index];
            std::error_code stamp_error;
            const auto stamp = platform::file_stamp(local_target(game_dir, element.path), stamp_error);
            // Checked against the listed digest before it took the target's place.
            if (element.hash && stamp && stamp->size == element.size) {
                placed.push_back({element.path, *element.hash, *stamp});
            }
        });
        failed = pass.run();
    }

    send(progress, 100, {"Arquivos atualizados!", {"patch_done", {}}},
         {"Pronto para jogar.", {"patch_ready", {}}});

    if (!placed.empty()) {
        record_placed_files(game_dir, placed, fresh);
        (void)fresh.save(folder);
    }
    // The chunk lists of files the folder no longer holds, or never will, go.
    std::set<std::string_view> listed_digests;
    for (const ServerFile& entry : manifest.files) {
        if (entry.hash) {
            listed_digests.insert(*entry.hash);
        }
    }
    prune_chunk_lists(folder,
                      [&listed_digests](std::string_view hash) { return listed_digests.contains(hash); });

    if (failed > 0) {
        return Outcome::failure("Falha ao atualizar " + std::to_string(failed) + " de " +
                                std::to_string(update_count) + " arquivo(s).");
    }
    return Outcome::success("Verificação concluída. " + std::to_string(update_count) +
                            " arquivo(s) atualizado(s).");
}

}  // namespace velmora::patcher
