#pragma once
// Builds purpose-made models for the engine's tests with the model generator (python3-onnx).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/tests/support/temp_dir.h"

namespace vorneth::testing {

// Runs resources/models/make_models.py with `args`; fails the test when it does not succeed.
inline void make_model(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     (source_dir() / "resources" / "models" / "make_models.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_program(argv, &out), 0) << out;
}

}  // namespace vorneth::testing
