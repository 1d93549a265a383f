// Hands and fingers of a list of notes through the program's own hand assignment, for
// bench/hand_quality.py. Usage: assign_hands MODEL < NOTES, one note a line, sorted by time, then
// pitch: "time duration pitch" gives the import's hand split and fingering; "time duration pitch
// left" keeps the given hands and suggests fingers only, as after an edit. Prints "left finger"
// per note, in input order.
#include <fmt/format.h>

#include <iostream>
#include <sstream>
#include <string>

#include "app/notes/fingering.h"
#include "app/notes/hands.h"
#include "base/error.h"

namespace vorneth {
namespace {

struct Input {
    std::vector<Note> notes;
    bool hands_given = false;
};

Input read_notes(std::istream& in) {
    Input input;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        std::istringstream fields(line);
        std::int64_t time = 0;
        std::int64_t duration = 0;
        int pitch = 0;
        if (!(fields >> time >> duration >> pitch) || pitch < 0 || pitch > 127) {
            throw Error(fmt::format("line {}: expected \"time duration pitch [left]\"", number));
        }
        int left = 0;
        const bool has_left = static_cast<bool>(fields >> left);
        if (number == 1) input.hands_given = has_left;
        if (has_left != input.hands_given) throw Error(fmt::format("line {}: every line or none gives a hand", number));
        input.notes.push_back(Note{time, duration, static_cast<std::uint8_t>(pitch), left != 0, 80, 0, false});
    }
    return input;
}

int run(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: assign_hands MODEL < NOTES\n";
        return 2;
    }
    HandModel model = HandModel::load(argv[1]);
    Input input = read_notes(std::cin);
    if (input.notes.empty()) return 0;
    const std::vector<HandLogits> rows = predict_hands(model, input.notes);
    if (!input.hands_given) split_hands(input.notes, rows);
    suggest_fingering(input.notes, rows);
    for (const Note& n : input.notes) std::cout << (n.left ? 1 : 0) << ' ' << int{n.finger} << '\n';
    return 0;
}

}  // namespace
}  // namespace vorneth

int main(int argc, char** argv) {
    try {
        return vorneth::run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "assign_hands: " << vorneth::error_text(e) << '\n';
        return 1;
    }
}
