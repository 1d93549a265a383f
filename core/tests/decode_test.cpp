/*
 * Decodes small audio files and checks what comes out: channels, rate, length, pitch, exact sample
 * values, the order of callbacks and the text of errors. Inputs are written into a TempDir, either
 * encoded by ffmpeg or built byte by byte with wave_file when the header itself matters. Failures
 * go through decode_error, which turns an exception into a string, so that good and bad outcomes
 * are compared in the same way. The Quantize tests at the end need no files: they check the step
 * from float samples to 16-bit ones against worked values and a plain reference formula.
 */
#include "core/decode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "base/error.h"
#include "core/player/pcm.h"
#include "core/tests/support/audio.h"

namespace vorneth {
namespace {

using testing::TempDir;

// One encoder run and what must come back from it. The tone is made with `rate`, `channels` and
// the ffmpeg arguments in `codec`; the decoded audio is held against `rate_out` and `padding`.
struct FixtureCase {
    const char* name;
    const char* file;
    int rate;
    int channels;
    std::vector<std::string> codec;
    int rate_out;  // what the codec decodes to (Opus always runs at 48 kHz)
    int padding;   // frames the encoder may add or trim
};

class DecodeFixtures : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(DecodeFixtures, DecodesChannelsRateLengthAndPitch) {
    const FixtureCase& c = GetParam();
    TempDir dir;
    const auto path = dir / c.file;
    testing::make_tone(path, 440.0, c.rate, c.channels, 1.0, c.codec);

    const DecodedAudio audio = decode_audio_file(path);
    ASSERT_EQ(audio.channels.size(), static_cast<std::size_t>(c.channels));
    EXPECT_EQ(audio.sample_rate, static_cast<std::uint32_t>(c.rate_out));
    for (const auto& channel : audio.channels) {
        EXPECT_EQ(channel.size(), audio.channels[0].size());
        // The tone lasts one second, so the expected frame count equals the output rate. A padding
        // of 0 demands the exact count; 2400 frames at 48 kHz allow 50 ms either way.
        EXPECT_NEAR(static_cast<double>(channel.size()), c.rate_out, c.padding);
    }
    const auto& first = audio.channels[0];
    // Pitch is measured from a quarter of the way in, frame 12000 at 48 kHz, to stay clear of
    // padding or a soft start from the encoder. A wrong rate or swapped channel layout would move
    // it away from 440 Hz.
    EXPECT_NEAR(testing::dominant_frequency(first, audio.sample_rate, first.size() / 4), 440.0, 2.0);
    // Length alone would also pass for silence, and pitch for badly scaled samples; the two peak
    // bounds rule out both.
    EXPECT_GT(testing::peak_of(first), 0.05f);
    EXPECT_LE(testing::peak_of(first), 1.0f);
}

// Lossless rows have a padding of 0, lossy ones 2400. The first field becomes the suffix of the
// test's name, so it must be unique and hold only letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeFixtures,
    ::testing::Values(FixtureCase{"wav_u8_mono_22k", "a.wav", 22050, 1, {"-c:a", "pcm_u8"}, 22050, 0},
                      FixtureCase{"wav_s16_stereo_44k", "a.wav", 44100, 2, {"-c:a", "pcm_s16le"}, 44100, 0},
                      FixtureCase{"wav_s24_mono_48k", "a.wav", 48000, 1, {"-c:a", "pcm_s24le"}, 48000, 0},
                      FixtureCase{"wav_f32_stereo_96k", "a.wav", 96000, 2, {"-c:a", "pcm_f32le"}, 96000, 0},
                      FixtureCase{"flac_stereo_44k", "a.flac", 44100, 2, {"-c:a", "flac"}, 44100, 0},
                      FixtureCase{"mp3_mono_44k", "a.mp3", 44100, 1, {"-c:a", "libmp3lame"}, 44100, 2400},
                      FixtureCase{"mp3_stereo_22k", "a.mp3", 22050, 2, {"-c:a", "libmp3lame"}, 22050, 2400},
                      FixtureCase{"aac_m4a_stereo_48k", "a.m4a", 48000, 2, {"-c:a", "aac"}, 48000, 2400},
                      FixtureCase{"vorbis_ogg_mono_44k", "a.ogg", 44100, 1, {"-c:a", "libvorbis"}, 44100, 2400},
                      FixtureCase{"opus_ogg_stereo_48k", "a.opus", 48000, 2, {"-c:a", "libopus"}, 48000, 2400},
                      FixtureCase{"opus_webm_mono_48k", "a.webm", 48000, 1, {"-c:a", "libopus"}, 48000, 2400}),
    [](const auto& info) { return std::string(info.param.name); });

// The error text of a failed decode. Success gives "decoded", so a file that should have been
// refused shows up as a readable mismatch instead of an uncaught case.
std::string decode_error(const std::filesystem::path& path) {
    try {
        decode_audio_file(path);
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return "decoded";
}

// A canonical PCM WAVE file around `data`.
std::string wave_file(std::uint16_t bits, const std::string& data, std::uint32_t rate = 8000) {
    // Little-endian, lowest byte first, as RIFF wants it: 8000 (0x1f40) in 4 bytes becomes 40 1f
    // 00 00.
    auto le = [](std::uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return s;
    };
    // The RIFF size counts everything after itself: 4 bytes of "WAVE", 24 of the fmt chunk and 8
    // of the data header make 36, plus the data. Format 1 is PCM and the channel count is 1, so a
    // frame is bits / 8 bytes: 16 bits at 8000 Hz give 16000 bytes a second and 2 a frame.
    return "RIFF" + le(36 + data.size(), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
           le(rate * bits / 8, 4) + le(bits / 8, 2) + le(bits, 2) + "data" + le(data.size(), 4) + data;
}

TEST(DecodeSamples, PcmValuesMapToFullScale) {
    TempDir dir;
    std::string s16;
    for (std::int16_t v : {std::int16_t{-32768}, std::int16_t{32767}, std::int16_t{0}}) {
        s16.push_back(static_cast<char>(v & 0xff));
        s16.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    testing::write_file(dir / "s16.wav", wave_file(16, s16));
    // The length is given because the literal contains a zero byte, at which a plain C string
    // would end after one sample.
    testing::write_file(dir / "u8.wav", wave_file(8, std::string("\x80\x00\xff", 3)));

    const auto a = decode_audio_file(dir / "s16.wav");
    ASSERT_EQ(a.channels.size(), 1u);
    EXPECT_EQ(a.sample_rate, 8000u);
    // 16-bit values are divided by 32768, so only the negative end reaches full scale. The divisor
    // is a power of two and the quotients are exact floats, which is why plain equality works
    // here.
    EXPECT_EQ(a.channels[0], (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));
    const auto b = decode_audio_file(dir / "u8.wav");
    // Unsigned 8-bit samples are centred on 128: 0x80 is silence, 0x00 gives (0 - 128) / 128 = -1
    // and 0xff gives 127 / 128.
    EXPECT_EQ(b.channels[0], (std::vector<float>{0.0f, -1.0f, 127.0f / 128.0f}));
}

TEST(DecodeSamples, ContentDecidesNotTheExtensionOrHint) {
    TempDir dir;
    testing::make_tone(dir / "tone.flac", 440.0, 44100, 1, 0.3, {"-c:a", "flac"});
    // FLAC bytes under an mp3 name, and below the same bytes in memory with an "ogg" hint: both
    // must still decode as FLAC. The length check expects 0.3 * 44100 = 13230 frames.
    std::filesystem::rename(dir / "tone.flac", dir / "tone.mp3");
    EXPECT_EQ(decode_audio_file(dir / "tone.mp3").sample_rate, 44100u);

    const std::string bytes = testing::read_file(dir / "tone.mp3");
    const auto audio = decode_audio(memory_source({bytes.begin(), bytes.end()}), "ogg");
    EXPECT_NEAR(static_cast<double>(audio.channels[0].size()), 0.3 * 44100, 1);
}

TEST(DecodeErrors, MessagesForBadInput) {
    TempDir dir;
    testing::make_tone(dir / "tone.wav", 440.0, 8000, 1, 0.5, {"-c:a", "pcm_s16le"});
    const std::string wav = testing::read_file(dir / "tone.wav");
    // A complete header that declares zero bytes of data: the track is found but yields no frame,
    // which has its own message.
    testing::write_file(dir / "header_only.wav", wave_file(16, ""));
    // 20 bytes end right after the size field of the fmt chunk, before the format itself.
    testing::write_file(dir / "cut_header.wav", wav.substr(0, 20));
    testing::write_file(dir / "text.mp3", "These are my notes for the lesson on Tuesday.\nBring the book.\n");
    // The fixed seed gives the same noise on every run, so it cannot by chance resemble some
    // format in one run and not in another.
    std::mt19937 random(7);
    std::string noise(64 * 1024, '\0');
    for (char& ch : noise) ch = static_cast<char>(random());
    testing::write_file(dir / "noise.bin", noise);
    // A valid container with a video track only: opening it succeeds, and the error must come from
    // the search for an audio track.
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=0.4", "-c:v", "ffv1"}, dir / "video.mkv");

    EXPECT_EQ(decode_error(dir / "missing.wav"),
              "open " + (dir / "missing.wav").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(decode_error(dir / "video.mkv"), "no decodable audio track");
    EXPECT_EQ(decode_error(dir / "header_only.wav"), "file contains no audio");
    EXPECT_EQ(decode_error(dir / "cut_header.wav"), "Invalid data found when processing input");
    EXPECT_EQ(decode_error(dir / "noise.bin"), "Invalid data found when processing input");
    EXPECT_EQ(decode_error(dir / "text.mp3"), "Invalid data found when processing input");

    // A truncated compressed file decodes what remains.
    testing::make_tone(dir / "long.mp3", 440.0, 44100, 1, 1.0, {"-c:a", "libmp3lame"});
    const std::string mp3 = testing::read_file(dir / "long.mp3");
    testing::write_file(dir / "half.mp3", mp3.substr(0, mp3.size() / 2));
    const auto half = decode_audio_file(dir / "half.mp3");
    // Half of a one-second file is about 22050 frames. The tolerance of 3000, some 68 ms, covers
    // the frame cut in two and the encoder's padding.
    EXPECT_NEAR(static_cast<double>(half.channels[0].size()), 22050.0, 3000.0);
}

TEST(DecodeErrors, SampleRatesOutsideTheReadableRangeAreRefused) {
    TempDir dir;
    // 0x80 is silence in unsigned 8-bit audio and each byte is one frame, so the files differ only
    // in the rate they declare. The cases sit on both sides of each limit: 7999 and 8000, 384000
    // and 384001.
    const std::string data(2000, '\x80');
    struct Case {
        std::uint32_t rate;
        bool readable;
    } cases[] = {{1, false}, {8, false}, {7999, false}, {8000, true}, {384000, true}, {384001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto path = dir / (std::to_string(c.rate) + ".wav");
        testing::write_file(path, wave_file(8, data, c.rate));
        if (c.readable) {
            EXPECT_EQ(decode_audio_file(path).sample_rate, c.rate);
        } else {
            EXPECT_EQ(decode_error(path),
                      fmt::format("unsupported sample rate {} Hz (from 8000 to 384000 Hz can be read)", c.rate));
        }
    }
}

TEST(DecodeErrors, RecordingsLongerThanThreeHoursStopAtTheLimit) {
    TempDir dir;
    // Three hours and a second of silence: a few kilobytes of FLAC.
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "10801", "-c:a", "flac"}, dir / "long.flac");
    std::uint64_t delivered = 0;
    try {
        decode_audio_blocks(open_file_source(dir / "long.flac"), [&](const std::vector<std::vector<float>>& block,
                                                                     std::uint32_t) { delivered += block[0].size(); });
        // Without this, a decode that ran to the end without throwing would skip the message
        // check.
        ADD_FAILURE() << "decoded past the limit";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the recording is longer than 3 hours");
    }
    // The limit is 86,400,000 frames and the file holds 8000 more. The lower bound shows that
    // decoding really runs up to within a second of the limit, rather than refusing the file at
    // the start.
    EXPECT_LE(delivered, 3u * 3600 * 8000) << "no block past the limit is handed on";
    EXPECT_GT(delivered, 3u * 3600 * 8000 - 8000);
}

// The declared length sizes an import's progress before the audio is decoded.
TEST(DecodeBlocks, TellTheLengthTheContainerDeclaresFirst) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
        {"tone.wav", {"-c:a", "pcm_s16le"}},
        {"tone.flac", {"-c:a", "flac"}},
        {"tone.ogg", {"-c:a", "libvorbis"}},
        {"tone.m4a", {"-c:a", "aac"}},
    };
    for (const auto& [name, codec] : formats) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3.5"};
        args.insert(args.end(), codec.begin(), codec.end());
        testing::ffmpeg(args, dir / name);
        std::vector<double> declared;
        std::size_t blocks_before = 0;
        std::size_t blocks = 0;
        decode_audio_blocks(
            open_file_source(dir / name), [&](const std::vector<std::vector<float>>&, std::uint32_t) { ++blocks; },
            [&](double seconds) {
                // Each call is recorded, so a repeated report fails the size check, which also
                // guards declared[0]. The block count is copied at the moment of the call: 0 means
                // that no audio had been delivered yet.
                declared.push_back(seconds);
                blocks_before = blocks;
            });
        ASSERT_EQ(declared.size(), 1u) << name;
        EXPECT_NEAR(declared[0], 3.5, 0.05) << name;
        EXPECT_EQ(blocks_before, 0u) << name;
    }
}

TEST(DecodeErrors, PlaylistsAndListsNamingOtherFilesAreRefused) {
    TempDir dir;
    const auto target = dir / "target.wav";
    // The target is a real, decodable file, so the refusals below cannot be put down to a missing
    // or broken entry.
    testing::make_tone(target, 440.0, 8000, 1, 0.5, {"-c:a", "pcm_s16le"});
    testing::write_file(dir / "list.m3u8",
                        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\n" + target.string() + "\n#EXT-X-ENDLIST\n");
    testing::write_file(dir / "list.ffconcat", "ffconcat version 1.0\nfile '" + target.string() + "'\n");
    testing::write_file(dir / "remote.m3u8",
                        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.5,\nhttp://127.0.0.1:9/a.wav\n#EXT-X-ENDLIST\n");

    // `hls` and `concat` are FFmpeg's names for these formats. The message must name the
    // container, not a failure to open or reach the entry.
    EXPECT_EQ(decode_error(dir / "list.m3u8"), "unsupported container format `hls`");
    EXPECT_EQ(decode_error(dir / "remote.m3u8"), "unsupported container format `hls`");
    EXPECT_EQ(decode_error(dir / "list.ffconcat"), "unsupported container format `concat`");
}

TEST(Quantize, ScalesClampsAndTruncates) {
    // Samples are multiplied by 32767, clamped to plus or minus 32767 and cut towards zero: -0.5
    // gives -16383.5 and so -16383. -32768 is never produced, and NaN becomes 0.
    const std::vector<float> in = {1.0f, -1.0f, 2.0f, -0.5f, NAN, -3.0f, 0.0f};
    EXPECT_EQ(quantize_i16(in), (std::vector<std::int16_t>{32767, -32767, 32767, -16383, 0, -32767, 0}));
    const std::vector<float> left = {0.5f}, right = {-0.25f};
    const auto [l, r] = to_i16_channels(left, right);
    EXPECT_EQ(l, std::vector<std::int16_t>{16383});
    EXPECT_EQ(r, std::vector<std::int16_t>{-8191});
}

TEST(Quantize, WithAGainMatchesScalingFirst) {
    // The piano is scaled and quantized in one pass over runs of samples: every sample, in a full
    // run or the remainder, must come out as scaling it alone and then quantizing would make it.
    const auto expected = [](float x, float gain) -> std::int16_t {
        const float scaled = x * gain;
        // NaN has to be caught before the clamp, which would pass it through to an integer
        // conversion that is undefined for it.
        if (std::isnan(scaled)) return 0;
        return static_cast<std::int16_t>(std::clamp(scaled * 32767.0f, -32767.0f, 32767.0f));
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> amplitude(-1.2f, 1.2f);
    std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, NAN, INFINITY, -INFINITY, 1e-9f, 0.99999f, -0.99999f};
    for (int i = 0; i < 1000; ++i) samples.push_back(amplitude(random));
    // Amplitudes reach 1.2, so a gain of 3 drives many samples into the clamp, while 0.5 keeps the
    // finite ones clear of it. 0.9f / 0.8755f, about 1.028, has the form of a gain that brings a
    // peak to 0.9.
    for (const float gain : {1.0f, 0.9f / 0.8755f, 0.5f, 3.0f}) {
        // Nothing at all, then 17 and 1010 samples: neither is a multiple of 4, 8 or 16, so a
        // remainder is left after runs of those widths. The first 17 already include the zeros,
        // NaN and infinities.
        for (const std::size_t size : {std::size_t{0}, std::size_t{17}, samples.size()}) {
            const std::span<const float> in(samples.data(), size);
            std::vector<std::int16_t> want;
            for (float x : in) want.push_back(expected(x, gain));
            // The filler 123 makes a sample that was never written stand out from the expected
            // values.
            std::vector<std::int16_t> out(size, 123);
            quantize_scaled_i16(in, gain, out);
            EXPECT_EQ(out, want) << gain << " " << size;
            if (gain == 1.0f) {
                EXPECT_EQ(quantize_i16(in), want) << size;
            }
        }
    }
}

}  // namespace
}  // namespace vorneth
