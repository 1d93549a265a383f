#pragma once
// A native message dialog of its own, for what must be said before any window exists.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorneth::platform {

struct MessageDialog {
    std::string title;
    std::string message;
    std::string detail;
    // Labels from left to right; "_" marks a mnemonic ("_Quit").
    std::vector<std::string> buttons;
    std::size_t default_button = 0;
};

// Shows the dialog on the main thread and waits for the user: the index of the button pressed,
// nullopt when the dialog was closed otherwise or there is no display to show it on.
std::optional<std::size_t> ask_in_dialog(const MessageDialog& dialog);

}  // namespace vorneth::platform
