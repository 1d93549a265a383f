/*
 * Checks several small base utilities together: error texts with nested causes, saturating casts,
 * channels between threads, the fatal hook and the real FFT. The cases are independent, except
 * that the thread case sets a process-wide hook and has to remove it again.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/channel.h"
#include "base/fft.h"
#include "base/saturate.h"
#include "base/thread.h"

namespace vorneth {
namespace {

// Each rethrow wraps the exception in flight, so the context added last comes first in the text.
TEST(ErrorText, JoinsNestedCausesNearestFirst) {
    std::exception_ptr caught;
    try {
        try {
            try {
                throw Error("disk full");
            } catch (...) {
                throw_with_context("write notes");
            }
        } catch (...) {
            throw_with_context("import failed");
        }
    } catch (...) {
        caught = std::current_exception();
    }
    ASSERT_TRUE(caught) << "throw_with_context must throw";
    EXPECT_EQ(error_text(caught), "import failed: write notes: disk full");
}

TEST(ErrorText, OsErrorCarriesNumber) { EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)"); }

TEST(Saturate, ClampsAndMapsNan) {
    EXPECT_EQ(saturate_cast<int8_t>(300.0), 127);
    EXPECT_EQ(saturate_cast<int8_t>(-300.0), -128);
    // The lower bound of an unsigned target is 0, so negative values end there.
    EXPECT_EQ(saturate_cast<uint32_t>(-1.5), 0u);
    EXPECT_EQ(saturate_cast<int64_t>(std::nan("")), 0);
    EXPECT_EQ(saturate_cast<int32_t>(12.9f), 12);
}

TEST(Channel, ClosesForReceiverWhenSendersGone) {
    auto [tx, rx] = make_channel<int>();
    // The sender moves into the thread's function and goes away with it; that ends the receive
    // loop below, which adds 0 + 1 + 2.
    auto worker = spawn_thread("sender", [tx = std::move(tx)]() mutable {
        for (int i = 0; i < 3; ++i) tx.send(i);
    });
    int sum = 0;
    while (auto v = rx.recv()) sum += *v;
    worker.join();
    EXPECT_EQ(sum, 3);
}

TEST(Channel, SendFailsAfterReceiverCloses) {
    auto [tx, rx] = make_channel<int>(1);
    rx.close();
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, AWeakSenderDeliversButDoesNotHoldTheChannelOpen) {
    auto [tx, rx] = make_channel<int>();
    auto weak = rx.weak_sender();
    EXPECT_TRUE(weak.send(7));
    // The value sent earlier must still arrive after the last full sender is gone; only then does
    // recv() report the end.
    tx.reset();
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt) << "the last sender's going closed the channel";
    rx.close();
    EXPECT_FALSE(weak.send(8));
}

TEST(Thread, EscapedExceptionReachesFatalHook) {
    FatalInfo seen;
    set_fatal_hook([&](const FatalInfo& info) { seen = info; });
    auto t = spawn_thread("worker-x", [] { fatal("boom"); });
    // Joining first makes `seen` ready to read; the hook refers to this local, so it is removed
    // before the test returns.
    t.join();
    set_fatal_hook(nullptr);
    EXPECT_EQ(seen.message, "boom");
    EXPECT_EQ(seen.thread, "worker-x");
    EXPECT_NE(seen.location.find("error_test.cpp"), std::string::npos);
}

TEST(Fft, RealRoundTripAndImpulse) {
    RealFft fft(48);
    std::vector<float> x(48, 0.0f);
    x[0] = 1.0f;
    // 48 real samples give 48 / 2 + 1 = 25 distinct bins.
    std::vector<std::complex<float>> bins(25);
    fft.forward(x.data(), bins.data());
    // A single 1 at index 0 has a flat spectrum of magnitude 1.
    for (auto b : bins) EXPECT_NEAR(std::abs(b), 1.0f, 1e-6);
    std::vector<float> back(48);
    fft.inverse(bins.data(), back.data());
    // The inverse does not scale, so the round trip returns the input times 48.
    EXPECT_NEAR(back[0] / 48.0f, 1.0f, 1e-6);
}

}  // namespace
}  // namespace vorneth
