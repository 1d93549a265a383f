// libFuzzer target for the MIDI file reader and what follows it on import. Not part of the test
// suite; build it with clang by hand, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. app/import/tests/midi_fuzz.cpp \
//     app/import/{smf,midi,align,pulse}.cpp core/notes.cpp base/{error,unicode}.cpp ... -lfmt -licuuc
// and run it on an empty corpus folder for a few minutes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/import/align.h"
#include "app/import/midi.h"
#include "base/error.h"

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
