/*
 * Imports a song from a link by running yt-dlp twice: once for the metadata, once for the audio.
 * import_link sets the title as soon as it is known, so the song list can show it during the
 * download, then fetches the cover, downloads, checks the reported file and transcribes it. Errors
 * travel as exceptions up to run_link_import, which passes them to finish_import; only a failed
 * cover download is swallowed on the way.
 */
#include "app/import/link_job.h"

#include <fmt/format.h>

#include "app/import/finish.h"
#include "app/import/progress.h"
#include "app/import/transcribe_audio.h"
#include "app/import/ytdlp.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/state.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/http/http_client.h"

namespace vorneth {

namespace {

constexpr std::string_view kLogTarget = "vorneth_app_lib::import";
constexpr auto kThumbnailTimeout = std::chrono::seconds(30);
// A cover comes from a remote page: cap what we accept.
constexpr std::size_t kThumbnailMaxBytes = 10u << 20;

struct Probe {
    std::string title;
    std::optional<std::string> thumbnail;
};

}  // namespace

template <>
struct json::FromJson<Probe> {
    // The title is required, so metadata without one fails the import, while a missing thumbnail
    // only means that no cover is fetched.
    static Probe read(const json::Value& value) {
        return json::read_record(value, "Probe", 2, [](json::RecordReader& r) {
            Probe probe;
            probe.title = r.required<std::string>("title");
            probe.thumbnail = r.optional<std::optional<std::string>>("thumbnail", std::nullopt);
            return probe;
        });
    }
};

namespace {

YtDlpConfig ytdlp_config(const LinkImportJob& job) { return YtDlpConfig{*job.ytdlp_path, ytdlp_release_base()}; }

// A missing or broken cover never fails the import.
void fetch_thumbnail(const LinkImportJob& job, Database& db, const std::string& address) {
    const std::filesystem::path file = job.media_dir / fmt::format("{}.{}", job.song_id, thumbnail_extension(address));
    try {
        const std::string body = platform::http_get(address, kThumbnailTimeout, kThumbnailMaxBytes);
        write_file_atomically(file, body);
    } catch (const std::exception& e) {
        log::warn(kLogTarget, "thumbnail for {}: {}", job.song_id, error_text(e));
        // Leaving here keeps the row from pointing at a cover that was never written.
        return;
    }
    set_song_thumbnail(db, job.song_id, to_valid_utf8(file.string()));
    emit_invalidated(*job.app, {InvalidationDomain::songs});
}

// yt-dlp prints the file it wrote; it must be the song's own file in the media folder.
std::filesystem::path downloaded_audio(const LinkImportJob& job, const std::string& printed) {
    // The printed path ends with a line break, which would otherwise become part of the file name.
    const std::filesystem::path path(std::string(trim_white_space(printed)));
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        throw Error(fmt::format("yt-dlp reported {} but it is missing", path.string()));
    }
    // Both sides are resolved before comparing, so a media folder reached through a symbolic link
    // still matches. The stem must equal the song id: for the id "abc", "abc.m4a" passes and
    // "abc.part.m4a" does not, as its stem is "abc.part".
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    const auto media = std::filesystem::weakly_canonical(job.media_dir, ec);
    if (ec || resolved.parent_path() != media || resolved.stem() != job.song_id ||
        !std::filesystem::is_regular_file(resolved)) {
        throw Error(fmt::format("yt-dlp wrote {} outside the song's media file", path.string()));
    }
    return resolved;
}

void import_link(const LinkImportJob& job) {
    auto state = app_state(*job.app);
    Database& db = *state->db;
    set_import_progress(*job.app, job.song_id, import_stage::fetching, 0, 1);

    Probe probe;
    try {
        // "--" ends the options, so a link that begins with a dash is not read as one.
        probe = json::parse_as<Probe>(run_yt_dlp_updating(ytdlp_config(job), {"-J", "--", job.link}));
    } catch (...) {
        const auto failure = std::current_exception();
        // Without metadata the song would keep no readable name, so the link itself becomes the
        // title before the failure goes on. No announcement is needed here, because finish_import
        // makes one.
        set_song_title(db, job.song_id, link_fallback_title(job.url));
        std::rethrow_exception(failure);
    }
    set_song_title(db, job.song_id, probe.title);
    emit_invalidated(*job.app, {InvalidationDomain::songs});
    set_import_progress(*job.app, job.song_id, import_stage::downloading, 0, 1);

    if (probe.thumbnail) fetch_thumbnail(job, db, *probe.thumbnail);

    // yt-dlp fills in %(ext)s itself. Naming the file after the song id is what downloaded_audio
    // later checks.
    const std::string output = to_valid_utf8((job.media_dir / fmt::format("{}.%(ext)s", job.song_id)).string());
    // "after_move:filepath" prints the path once the file is in its final place, so the result is
    // the name to open.
    const std::string printed =
        run_yt_dlp_updating(ytdlp_config(job), {"-f", "bestaudio[ext=m4a]/bestaudio[acodec=aac]/bestaudio", "-o",
                                                output, "--print", "after_move:filepath", "--", job.link});
    const auto audio = downloaded_audio(job, printed);
    // Only a path that passed downloaded_audio is removed on failure, so a wrongly reported file
    // outside the media folder is never deleted.
    try {
        transcribe_song_audio(*job.app, job.song_id, audio);
    } catch (...) {
        remove_failed_import_audio(audio);
        throw;
    }
}

}  // namespace

std::string link_fallback_title(const Url& url) {
    std::string_view host = url.host ? std::string_view(*url.host) : std::string_view();
    if (host.starts_with("www.")) host.remove_prefix(4);
    return fmt::format("{}{}{}", host, url.path, url.query ? "?" + *url.query : "");
}

std::string thumbnail_extension(std::string_view address) {
    // For "a/cover.webp?x=1" the last segment is "cover.webp?x=1", without its query "cover.webp",
    // and the extension "webp". A segment without a dot is compared whole.
    std::string_view last = address.substr(address.rfind('/') == std::string_view::npos ? 0 : address.rfind('/') + 1);
    last = last.substr(0, last.find('?'));
    const auto dot = last.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? last : last.substr(dot + 1);
    // Returning only listed names keeps text from a remote address out of the local file name.
    for (std::string_view known : {"jpg", "jpeg", "png", "webp"}) {
        if (extension == known) return std::string(known);
    }
    return "jpg";
}

void run_link_import(LinkImportJob job) {
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
        import_link(job);
    } catch (...) {
        failure = std::current_exception();
    }
    finish_import(*job.app, job.song_id, job.kind, started, failure);
}

}  // namespace vorneth
