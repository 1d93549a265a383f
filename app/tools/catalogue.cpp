/*
 * Builds the tool list as JSON values out of small helpers: typed leaves for single arguments,
 * `schema_object` around them, and shortcuts for tools that take just a song id or nothing.
 * `tool_definitions` joins the groups, and `tool_def_json` turns one entry into the form sent out.
 * The schemas only describe the arguments and nothing here checks a call, so a changed argument or
 * default must also be changed in the code that reads it.
 */
#include "app/tools/catalogue.h"

namespace vorneth {
namespace {

// In nlohmann's list form a pair of braces that begins with a string becomes an object member, so
// this gives an object with two members, not nested arrays.
nlohmann::json typed(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

nlohmann::json song_id() { return schema_string("Song id"); }

// ToolDef keeps views of both texts and copies neither, so pass string literals or text that
// outlives the definition.
ToolDef id_only(std::string_view name, std::string_view description) {
    return {name, description, schema_object({{"id", song_id()}}, {"id"})};
}

// Two empty lists still give a closed object schema: `{}` fits it and an object with any member
// does not.
ToolDef no_arguments(std::string_view name, std::string_view description) {
    return {name, description, schema_object({}, {})};
}

// The operation object of edit_notes is left open: the editor's reader decides what each kind uses.
nlohmann::json edit_op_schema() {
    const nlohmann::json integer = {{"type", "integer"}};
    // Holds the members of all kinds side by side: a move uses `ids`, `deltaMs` and `deltaPitch`,
    // while an add uses `time`, `duration`, `note` and `left`.
    nlohmann::json properties = {
        {"kind", {{"type", "string"}, {"enum", {"move", "resize", "delete", "setHand", "setFinger", "align", "add"}}}},
        {"ids", {{"type", "array"}, {"items", integer}}},
        {"deltaMs", integer},
        {"deltaPitch", integer},
        {"left", {{"type", "boolean"}}},
        {"finger", {{"type", "integer"}, {"minimum", 0}, {"maximum", 5}}},
        {"time", integer},
        {"duration", integer},
        {"note", {{"type", "integer"}, {"minimum", 21}, {"maximum", 108}}},
    };
    // Only `kind` is required, because the other members needed depend on it and a plain
    // `required` list cannot express that.
    return {{"type", "object"},
            {"description", "The edit, see the tool description"},
            {"properties", std::move(properties)},
            {"required", {"kind"}}};
}

}  // namespace

nlohmann::json schema_string(std::string_view description) { return typed("string", description); }
nlohmann::json schema_integer(std::string_view description) { return typed("integer", description); }
nlohmann::json schema_number(std::string_view description) { return typed("number", description); }
nlohmann::json schema_boolean(std::string_view description) { return typed("boolean", description); }

// A property name given twice keeps its last schema. `required` is not compared with the property
// names, so a misspelt name there would demand an argument that the closed schema then forbids.
nlohmann::json schema_object(std::vector<std::pair<std::string_view, nlohmann::json>> properties,
                             std::vector<std::string_view> required) {
    // Starts as an explicit object, since a default json value is null and would stay null for a
    // tool without properties.
    nlohmann::json props = nlohmann::json::object();
    for (auto& [name, schema] : properties) props[std::string(name)] = std::move(schema);
    // An explicit array for the same reason: with no required names this gives `[]`, not null.
    nlohmann::json names = nlohmann::json::array();
    for (auto name : required) names.push_back(name);
    return {{"type", "object"},
            {"properties", std::move(props)},
            {"required", std::move(names)},
            {"additionalProperties", false}};
}

std::vector<ToolDef> notes_tool_definitions() {
    std::vector<ToolDef> tools;
    // The defaults named in these texts are applied by get_notes, not by the schema: with from_ms
    // 5000 and no to_ms, the window ends at 25000.
    tools.push_back(
        {"get_notes",
         "A song's notes in a time window, as text by default: one row per hand per chord with each note's #index, "
         "pitch, finger, duration and velocity. Defaults to the first 20 seconds; pass from_ms and to_ms to move. "
         "`format` json returns the raw notes (time, duration, note, left, velocity, finger) with their indices "
         "instead.",
         schema_object(
             {{"id", song_id()},
              {"from_ms", schema_integer("Window start in song milliseconds (default 0)")},
              {"to_ms", schema_integer("Window end in song milliseconds (default from_ms + 20000)")},
              {"format", {{"type", "string"}, {"enum", {"text", "json"}}, {"description", "text (default) or json"}}}},
             {"id"})});
    // The text carries the rules that the open `op` schema leaves out, so a new kind needs its
    // name in the `enum` and its members explained here.
    tools.push_back(
        {"edit_notes",
         "Applies one edit to a song's notes and returns the affected window as text. `ids` are the #index values "
         "from get_notes as of the last read; indices change after every edit, so read again before the next one. "
         "Kinds: {kind: move, ids, deltaMs, deltaPitch} shifts notes in time and pitch; {kind: resize, ids, deltaMs} "
         "changes duration; {kind: delete, ids}; {kind: setHand, ids, left: bool}; {kind: setFinger, ids, finger: "
         "0-5} (0 clears); {kind: align, ids} starts them all together; {kind: add, time, duration, note, left} adds "
         "a note (MIDI pitch 21-108). Fingers that nobody pinned are re-suggested after each edit. Undoable in the "
         "app.",
         schema_object({{"id", song_id()}, {"op", edit_op_schema()}}, {"id", "op"})});
    tools.push_back(id_only("undo_edit", "Undoes the last edit to a song's notes."));
    tools.push_back(id_only("redo_edit", "Redoes the last undone edit to a song's notes."));
    return tools;
}

std::vector<ToolDef> tool_definitions() {
    std::vector<ToolDef> tools;
    tools.push_back({"list_songs",
                     "Every song in the library, newest first, with import status and progress. `filter` matches "
                     "titles case-insensitively.",
                     schema_object({{"filter", schema_string("Substring of the title")}}, {})});
    tools.push_back(id_only("get_song",
                            "One song: title, source, duration, status (importing, ready or failed) and live import "
                            "progress. Poll this after an import until status is ready."));
    tools.push_back({"rename_song", "Sets a song's title.",
                     schema_object({{"id", song_id()}, {"title", schema_string("New title")}}, {"id", "title"})});
    // The schema demands `confirm` but also lets false through; delete_song refuses that value
    // itself.
    tools.push_back(
        {"delete_song", "Deletes a song and its files. Cannot be undone.",
         schema_object({{"id", song_id()}, {"confirm", schema_boolean("Must be true")}}, {"id", "confirm"})});
    tools.push_back({"import_url",
                     "Downloads the audio behind a link (YouTube and most video sites) and transcribes it into a new "
                     "song. Returns the song id at once; the import runs in the background for a minute or more.",
                     schema_object({{"url", schema_string("Page URL")}}, {"url"})});
    tools.push_back({"import_file",
                     "Imports an audio file (mp3, m4a, wav, flac, ogg) or a MIDI file from a path on this machine "
                     "into a new song. Returns the song id at once.",
                     schema_object({{"path", schema_string("Absolute path")}}, {"path"})});
    tools.push_back(
        {"export_midi", "Writes a song's notes as a MIDI file at the given absolute path.",
         schema_object({{"id", song_id()}, {"path", schema_string("Absolute path ending in .mid")}}, {"id", "path"})});

    // Seven library tools stand before this point and seven player tools follow; the four moved in
    // here make 18.
    for (auto& tool : notes_tool_definitions()) tools.push_back(std::move(tool));

    tools.push_back(id_only("player_load", "Opens a song in the player, paused at the start. The window follows."));
    tools.push_back(no_arguments("player_state",
                                 "What the player is doing: song, position, playing, speed, wait mode per hand and "
                                 "which keys are held."));
    tools.push_back(no_arguments("player_play", "Starts playback of the loaded song."));
    tools.push_back(no_arguments("player_pause", "Pauses playback."));
    tools.push_back({"player_seek", "Moves the playhead to a song position in milliseconds.",
                     schema_object({{"ms", schema_number("Song milliseconds")}}, {"ms"})});
    // The range stands only in the text; the schema itself takes any number.
    tools.push_back({"player_set_speed", "Playback speed, 0.25 to 1.5; 1 is the recording's tempo.",
                     schema_object({{"speed", schema_number("Multiplier")}}, {"speed"})});
    tools.push_back({"player_set_wait",
                     "Wait mode for one hand: the song holds at that hand's every chord until the learner plays it, "
                     "while the other hand plays itself.",
                     schema_object({{"hand", {{"type", "string"}, {"enum", {"left", "right"}}}},
                                    {"on", schema_boolean("Wait for this hand")}},
                                   {"hand", "on"})});
    return tools;
}

nlohmann::json tool_def_json(const ToolDef& def) {
    return {{"name", def.name}, {"description", def.description}, {"inputSchema", def.input_schema}};
}

}  // namespace vorneth
