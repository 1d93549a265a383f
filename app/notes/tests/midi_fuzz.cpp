// libFuzzer target for the MIDI file reader and what follows it on import. Not part of the test
// suite; build it with clang from the source root and run it on a folder of seed files:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -o /tmp/midi_fuzz \
//     app/notes/tests/midi_fuzz.cpp app/notes/{smf,midi,align,pulse,fingering,fingering_costs}.cpp \
//     core/notes.cpp base/{error,unicode,json_reader}.cpp app/notes/document.cpp \
//     app/database/{connection,schema}.cpp -I$HOME/.cache/vorneth/onnxruntime-0.4.9/include \
//     -lfmt -licuuc -licui18n -lsqlite3
//   /tmp/midi_fuzz -max_total_time=300 corpus/
// The hand model is left out: the import runs without one, so its two entry points are stubs.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/notes/align.h"
#include "app/notes/hands.h"
#include "app/notes/midi.h"
#include "base/error.h"

namespace vorneth {
std::vector<HandLogits> predict_hands(HandModel&, const std::vector<Note>&) { __builtin_trap(); }
void split_hands(std::vector<Note>&, const std::vector<HandLogits>&) { __builtin_trap(); }
}  // namespace vorneth

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorneth;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const smf::File file = smf::parse(bytes);
        // What the reader accepts, the writer writes and the reader reads back unchanged.
        const std::string again = smf::serialize(file);
        const smf::File back = smf::parse(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
        if (back.tracks != file.tracks || back.format != file.format) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        MidiImport imported = import_midi_bytes(bytes);
        const SongNotes song = postprocess_notes(std::move(imported.notes), std::move(imported.pedals), nullptr);
        (void)song_midi_bytes(song);
    } catch (const Error&) {
    }
    return 0;
}
