// The note tools: get_notes, edit_notes, undo_edit and redo_edit.
#include "app/tools/notes_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/editor/edit_op.h"
#include "app/editor/editor.h"
#include "app/library/invalidate.h"
#include "app/library/songs.h"
#include "app/notes/document.h"
#include "app/state.h"
#include "app/tools/notes_args.h"
#include "app/tools/notes_window.h"
#include "app/tools/tool_call.h"
#include "app/tools/undo_redo_tool.h"
#include "base/saturate.h"

namespace vorneth {
namespace {

// Also promised in the tool's description in the catalogue, so change both together.
constexpr std::int64_t kDefaultWindowMs = 20'000;
// An edit's answer shows this much song time around what it touched.
constexpr std::int64_t kEditMarginMs = 2'000;

std::string_view status_word(SongStatus status) {
    // Has no default case, so a compiler with switch warnings can point out a status added later;
    // the return below covers values outside the enumeration.
    switch (status) {
        case SongStatus::importing:
            return "Importing";
        case SongStatus::ready:
            return "Ready";
        case SongStatus::failed:
            return "Failed";
    }
    return "Importing";
}

// Looks at every note, because the last one to start need not be the last to end: a note at 0
// lasting 500 outlasts one at 200 lasting 100. Without notes the result is 0.
std::int64_t latest_note_end(const std::vector<Note>& notes) {
    std::int64_t end = 0;
    for (const auto& n : notes) end = std::max(end, saturating_add(n.time, n.duration));
    return end;
}

nlohmann::json get_notes(platform::AppHandle& app, const json::Value& arguments) {
    const auto args = read_tool_arguments<tool_args::GetNotes>(arguments);
    // A negative start is moved to 0 before the default end is derived, so from_ms -500 alone
    // gives the window 0 to 20000.
    const std::int64_t from = std::max<std::int64_t>(args.from_ms.value_or(0), 0);
    const std::int64_t to = args.to_ms.value_or(saturating_add(from, kDefaultWindowMs));
    if (to <= from) throw ToolError::bad_arguments("to_ms must be after from_ms");
    // A misspelt format would otherwise quietly give the text form.
    if (args.format && *args.format != "text" && *args.format != "json")
        throw ToolError::bad_arguments(fmt::format("unknown format `{}`: use text or json", *args.format));

    const ToolNotes loaded = load_tool_notes(app, args.id);
    const auto& notes = loaded.notes.notes;
    // An absent format also compares unequal to "json", so the text form is the default.
    if (args.format != "json") return render_notes_text(loaded.title, notes, loaded.duration_ms, from, to);
    return {{"id", args.id},
            {"title", loaded.title},
            {"durationMs", loaded.duration_ms},
            {"total", notes.size()},
            {"fromMs", from},
            {"toMs", to},
            {"notes", notes_window_json(notes, from, to)}};
}

struct Span {
    std::int64_t start;
    std::int64_t end;
};

// The song time an edit touches, old and new places alike; nothing when it names no note.
std::optional<Span> affected_span(const EditOp& edit, const std::vector<Note>& notes) {
    // An add names no existing note, so its span comes from the new note itself, from onset to
    // end.
    if (const auto* add = std::get_if<EditOp::Add>(&edit.op)) {
        return Span{add->time, saturating_add(add->time, add->duration)};
    }
    // The explicit reference return type avoids copying the id list. Every alternative needs a
    // branch, so operations without `ids` share one static empty list, which outlives the visit.
    const EditOp::Ids& ids = std::visit(
        [](const auto& op) -> const EditOp::Ids& {
            if constexpr (requires { op.ids; }) {
                return op.ids;
            } else {
                static const EditOp::Ids none;
                return none;
            }
        },
        edit.op);
    std::optional<Span> span;
    for (auto id : ids) {
        // An index past the end is skipped; if all of them are, the span stays empty.
        if (id >= notes.size()) continue;
        const std::int64_t onset = notes[id].time;
        // Collects onsets only, so a single note gives a span of zero length and the margin added
        // later makes it visible.
        span = span ? Span{std::min(span->start, onset), std::max(span->end, onset)} : Span{onset, onset};
    }
    // Widens the span to cover both places: onsets 1000 to 3000 moved by 500 give 1000 to 3500,
    // and moved by -500 give 500 to 3000.
    if (const auto* move = std::get_if<EditOp::Move>(&edit.op); move && span) {
        span->start = std::min(span->start, saturating_add(span->start, move->delta_ms));
        span->end = std::max(span->end, saturating_add(span->end, move->delta_ms));
    }
    return span;
}

nlohmann::json edit_notes(platform::AppHandle& app, const json::Value& arguments) {
    const auto args = read_tool_arguments<Edit>(arguments);
    // Must run before the edit, because the ids are indices into the notes as they stand now and
    // may point at other notes afterwards.
    const std::optional<Span> span = affected_span(args.op, load_tool_notes(app, args.id).notes.notes);
    const EditState edit = apply_edit(*app_state(app)->editor, args.id, args.op);
    emit_invalidated(app, {InvalidationDomain::song_notes});

    const ToolNotes edited = load_tool_notes(app, args.id);
    // Used when the edit named no existing note: the answer then shows the song from 0 to 22000.
    std::int64_t from = 0;
    std::int64_t to = kDefaultWindowMs + kEditMarginMs;
    if (span) {
        // A span of 1000 to 3500 is shown as 0 to 5500, as the start never goes below 0.
        from = std::max<std::int64_t>(saturating_add(span->start, -kEditMarginMs), 0);
        to = saturating_add(span->end, kEditMarginMs);
    }
    return fmt::format("Applied. Undo available: {}.\n\n{}", edit.can_undo,
                       render_notes_text(edited.title, edited.notes.notes, edited.duration_ms, from, to));
}

}  // namespace

// Loads a song's title, notes and duration for the note tools. It can write as well as read: a
// ready song whose notes have no suggested fingers is fingered first. It throws when the song is
// unknown or has no notes document.
ToolNotes load_tool_notes(platform::AppHandle& app, std::string_view id) {
    auto state = app_state(app);
    const std::optional<Song> song = get_song_row(*state->db, id);
    if (!song) throw Error(fmt::format("no song with id {}", id));
    const auto no_notes = [&] {
        return Error(fmt::format("{} has no notes yet (status {})", song->title, status_word(song->status)));
    };
    // Checked before fingering, so a ready song without notes reads like any other song without them.
    std::optional<std::string> stored = read_song_notes(*state->db, id);
    if (!stored) throw no_notes();
    // The duration is only a placeholder here; it is set at the end, once the final notes are
    // known.
    ToolNotes loaded{song->title, parse_song_notes(*stored), 0};
    // Fingered notes are the rule: look before asking the editor, which would read them all again.
    const bool unfingered = !loaded.notes.notes.empty() && !has_suggested_fingers(loaded.notes.notes);
    // The cheap checks come first, so the editor is asked only for a ready song with unfingered
    // notes. When it returns true, the copy read above is out of date: listeners are told and the
    // notes are read again.
    if (song->status == SongStatus::ready && unfingered && ensure_fingering(*state->editor, id)) {
        emit_invalidated(app, {InvalidationDomain::song_notes});
        stored = read_song_notes(*state->db, id);
        // Checked again, since the document can disappear between the two reads, for instance when
        // the song is deleted meanwhile.
        if (!stored) throw no_notes();
        loaded.notes = parse_song_notes(*stored);
    }
    // Without a stored duration, the end of the latest note stands in.
    loaded.duration_ms = song->duration_ms.value_or(latest_note_end(loaded.notes.notes));
    return loaded;
}

std::optional<nlohmann::json> call_notes_tool(platform::AppHandle& app, std::string_view name,
                                              const json::Value& arguments) {
    if (name == "get_notes") return get_notes(app, arguments);
    if (name == "edit_notes") return edit_notes(app, arguments);
    // Undo and redo share one function and differ only in the step passed to it.
    if (name == "undo_edit") return undo_redo_tool(app, arguments, HistoryStep::undo);
    if (name == "redo_edit") return undo_redo_tool(app, arguments, HistoryStep::redo);
    return std::nullopt;
}

}  // namespace vorneth
