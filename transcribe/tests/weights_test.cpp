#include "transcribe/weights.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "base/tests/support/temp_dir.h"
#include "transcribe/tests/model_files.h"

namespace vorneth {
namespace {

namespace fs = std::filesystem;
using vorneth::testing::make_model;
using vorneth::testing::read_file;
using vorneth::testing::TempDir;
using vorneth::testing::write_file;

// Builds a safetensors file in memory: eight bytes of header length, lowest byte first, then the
// header, then the tensor data. A header of 60 bytes gives 3c followed by seven zero bytes.
// Nothing is checked here, so a case can state offsets that its data does not back.
std::string safetensors_bytes(const std::string& header, const std::string& data = "") {
    std::string out(8, '\0');
    const std::uint64_t length = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return out + header + data;
}

class LoadTranscriber : public ::testing::Test {
protected:
    // Runs once for the whole suite, and the folder lives until TearDownTestSuite deletes it.
    // Tests must not write into it, or the tests after them would see the change.
    static void SetUpTestSuite() {
        standins = new TempDir;
        make_model({"standins", standins->path().string()});
    }
    static void TearDownTestSuite() { delete standins; }

    // A models folder with the stand-in core model and the given auxiliary file.
    fs::path folder_with_aux(const std::string& name) {
        // Only the core model is copied in; the caller adds the auxiliary file afterwards, and
        // leaving it out gives the missing-file case. copy_file throws when its target exists, so
        // a test needs a new `name` for each call.
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        fs::copy_file(standins->path() / "transkun_core.onnx", folder / "transkun_core.onnx");
        return folder;
    }

    // Returns the bare text of the failure, once its kind and the prefix in what() have been
    // checked. A load that succeeds is recorded as a test failure and yields an empty string; an
    // exception of another type is not caught here.
    std::string load_error(const fs::path& folder) {
        try {
            load_transcriber(folder);
        } catch (const TranscribeError& e) {
            EXPECT_EQ(e.kind(), TranscribeError::Kind::model_load);
            EXPECT_EQ(std::string(e.what()), "model load failed: " + e.text());
            return e.text();
        }
        ADD_FAILURE() << "loaded " << folder;
        return {};
    }

    static TempDir* standins;
    TempDir dir;
};

TempDir* LoadTranscriber::standins = nullptr;

TEST_F(LoadTranscriber, LoadsTheStandIns) {
    const auto transcriber = load_transcriber(standins->path());
    EXPECT_EQ(transcriber->windows.size(), 6u * 4096);
    EXPECT_EQ(transcriber->mel_fbank.size(), 2049u * 229);
    EXPECT_EQ(transcriber->velocity[0].cols, 768u);
    EXPECT_EQ(transcriber->velocity[1].rows, 128u);
    EXPECT_EQ(transcriber->of[1].rows, 4u);
    EXPECT_EQ(transcriber->of[0].rows, transcriber->velocity[0].rows);
}

TEST_F(LoadTranscriber, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        std::string aux;       // "generator:CASE", "bytes:..." or "none"
        std::string expected;  // "{dir}" stands for the models folder, "{aux}" for the auxiliary file
    };
    // This header is 60 bytes long and claims 4 data bytes. Cut to 20 bytes in all, the file keeps
    // its length field and 12 bytes of header; with only `ab` as data, the claimed range [0, 4]
    // ends past the 2 bytes present.
    const std::string header_ok = R"({"windows":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    const std::vector<Case> cases = {
        {"aux missing", "none", "{dir}/transkun_aux.safetensors: No such file or directory (os error 2)"},
        {"too short", "bytes:" + std::string("abcd"),
         "aux safetensors: {aux}: file of 4 bytes is too short for a header length"},
        {"header longer than the file", "bytes:" + safetensors_bytes(header_ok).substr(0, 20),
         "aux safetensors: {aux}: header length 60 exceeds the file's 20 bytes"},
        {"header not JSON", "bytes:" + safetensors_bytes("{\"windows\":"),
         "aux safetensors: {aux}: header is not valid JSON: "},
        {"header not an object", "bytes:" + safetensors_bytes("[1,2]"),
         "aux safetensors: {aux}: header is not a JSON object"},
        {"offsets outside the data", "bytes:" + safetensors_bytes(header_ok, "ab"),
         "aux safetensors: {aux}: tensor windows: data offsets [0, 4] lie outside the 2 data bytes"},
        {"negative offset", "bytes:" + safetensors_bytes(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})"),
         "aux safetensors: {aux}: tensor w: the start offset is not an unsigned integer"},
        {"tensor missing", "generator:missing:of.b2", "aux tensor of.b2: not found in the file"},
        {"weight reported before its bias", "generator:missing:velocity.w1,velocity.b1",
         "aux tensor velocity.w1: not found in the file"},
        {"windows missing", "generator:missing:windows", "aux tensor windows: not found in the file"},
        {"not F32", "generator:f16-weight", "aux tensor velocity.w2: dtype F16 is not F32"},
        {"weight of one dimension", "generator:one-dim-weight", "aux tensor of.w1: shape [3072] needs two dimensions"},
        {"short windows", "generator:short-windows", "aux tensor windows: has 20480 values, needs at least 24576"},
        {"short filter bank", "generator:short-fbank",
         "aux tensor mel_fbank: has 468992 values, needs at least 469221"},
        {"velocity head too narrow", "generator:narrow-velocity",
         "aux tensor velocity.w2: shape [100, 4], expected [128, 4]"},
        {"of head of the wrong width", "generator:wide-of", "aux tensor of.w1: shape [4, 700], expected [4, 768]"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path folder = folder_with_aux("case" + std::to_string(i));
        const fs::path aux = folder / "transkun_aux.safetensors";
        if (c.aux.starts_with("generator:")) {
            // Dropping the ten characters of `generator:` leaves the case name, so
            // `generator:missing:of.b2` passes on `missing:of.b2`. An entry of `none` matches
            // neither branch, and no auxiliary file is written.
            make_model({"aux-broken", aux.string(), "--case", c.aux.substr(10)});
        } else if (c.aux.starts_with("bytes:")) {
            write_file(aux, c.aux.substr(6));
        }
        std::string expected = c.expected;
        if (const auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, folder.string());
        if (const auto at = expected.find("{aux}"); at != std::string::npos) expected.replace(at, 5, aux.string());
        const std::string got = load_error(folder);
        // Only the start is compared, because some messages run on with text the table leaves
        // open, such as the detail after `header is not valid JSON: `.
        EXPECT_TRUE(got.starts_with(expected)) << c.name << ": " << got;
    }
}

TEST_F(LoadTranscriber, MissingCoreModelNamesItsPathTwiceAndLeavesTheAuxAlone) {
    // An auxiliary file that would fail to parse shows it is never read.
    write_file(dir / "transkun_aux.safetensors", "abcd");
    const std::string core = (dir.path() / "transkun_core.onnx").string();
    // The path comes twice because the loader puts it in front of a message from opening the
    // session that names it again.
    EXPECT_EQ(load_error(dir.path()), core + ": File at `" + core + "` does not exist");
}

TEST_F(LoadTranscriber, UnreadableCoreModelCarriesTheRuntimesText) {
    write_file(dir / "transkun_core.onnx", "not a model");
    fs::copy_file(standins->path() / "transkun_aux.safetensors", dir / "transkun_aux.safetensors");
    const std::string core = (dir.path() / "transkun_core.onnx").string();
    const std::string got = load_error(dir.path());
    EXPECT_TRUE(got.starts_with(core + ": ")) << got;
    // The wording after the path is left open, but there must be some; the 2 counts the colon and
    // the space.
    EXPECT_GT(got.size(), core.size() + 2);
}

TEST_F(LoadTranscriber, BrokenModelFilesAreFoundWithoutLoadingTheModel) {
    const std::string core_bytes = read_file(standins->path() / "transkun_core.onnx");
    const std::string aux_bytes = read_file(standins->path() / "transkun_aux.safetensors");
    struct Case {
        std::string name;
        std::string core;  // contents, or "-" for none
        std::string aux;
        std::string expected;  // "{core}" and "{aux}" stand for the files' paths
    };
    // A dash leaves the file out, while an empty string writes a file of zero bytes, and the two
    // give different messages. Taking 100 bytes off the auxiliary file leaves its header readable,
    // so the error names a tensor whose data is no longer all there.
    const std::vector<Case> cases = {
        {"core missing", "-", aux_bytes, "{core}: File at `{core}` does not exist"},
        {"aux missing", core_bytes, "-", "{aux}: File at `{aux}` does not exist"},
        {"core cut in half", core_bytes.substr(0, core_bytes.size() / 2), aux_bytes, "{core}: truncated: field "},
        {"core cut inside its graph's last field", core_bytes.substr(0, core_bytes.size() - 3), aux_bytes,
         "{core}: truncated: field "},
        {"core of text", "not a model at all\n", aux_bytes, "{core}: not an ONNX model: "},
        {"core empty", "", aux_bytes, "{core}: not an ONNX model: the file is empty"},
        {"core is the aux file", aux_bytes, aux_bytes, "{core}: "},
        {"aux cut short", core_bytes, aux_bytes.substr(0, aux_bytes.size() - 100), "aux safetensors: {aux}: tensor "},
        {"aux of text", core_bytes, "not weights", "aux safetensors: {aux}: "},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path folder = dir / ("check" + std::to_string(i));
        fs::create_directories(folder);
        const fs::path core = folder / "transkun_core.onnx";
        const fs::path aux = folder / "transkun_aux.safetensors";
        if (c.core != "-") write_file(core, c.core);
        if (c.aux != "-") write_file(aux, c.aux);
        std::string expected = c.expected;
        for (const auto& [name, path] :
             {std::pair{std::string("{core}"), core}, std::pair{std::string("{aux}"), aux}}) {
            // Replaces repeated placeholders too, since the texts for missing files name the path
            // twice. The loop ends only because the inserted path does not itself contain the
            // placeholder.
            for (auto at = expected.find(name); at != std::string::npos; at = expected.find(name))
                expected.replace(at, name.size(), path.string());
        }
        try {
            require_transcriber_files(folder);
            ADD_FAILURE() << c.name << ": passed";
        } catch (const TranscribeError& e) {
            EXPECT_EQ(e.kind(), TranscribeError::Kind::model_load) << c.name;
            EXPECT_TRUE(e.text().starts_with(expected)) << c.name << ": " << e.text();
        }
    }
    // Whole files pass, and so does the trained model the program ships.
    EXPECT_NO_THROW(require_transcriber_files(standins->path()));
    EXPECT_NO_THROW(require_transcriber_files(vorneth::testing::resources_dir() / "models"));
}

TEST_F(LoadTranscriber, AFaultWhileHoldingTheSessionPoisonsIt) {
    CoreSession session(ort::Session::open(standins->path() / "hands.onnx"));
    // Runs `body` through with_session and turns the outcome into text, so that one comparison
    // covers both a throw and a normal return.
    auto fails_with = [&](const std::function<void(const ort::Session&)>& body) -> std::string {
        try {
            session.with_session(body);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    // An expected failure of a run leaves the session usable.
    EXPECT_EQ(fails_with([](const ort::Session&) {
                  throw TranscribeError(TranscribeError::Kind::prediction, "run: refused");
              }),
              "prediction failed: run: refused");
    EXPECT_EQ(fails_with([](const ort::Session&) {}), "no error");
    // Anything else poisons it for every later run.
    EXPECT_EQ(fails_with([](const ort::Session&) { throw std::bad_alloc(); }), "std::bad_alloc");
    // This body cannot fail, so the error must come from the flag that with_session tests before
    // it calls the body.
    EXPECT_EQ(fails_with([](const ort::Session&) {}), "prediction failed: session mutex poisoned");
}

}  // namespace
}  // namespace vorneth
