/*
 * Checks how the dispatcher finds a command, reads its arguments, runs it and turns its result or
 * error into an answer. The fixture registers small commands that each provoke one case, next to
 * the real window and log commands, and sends calls through one dispatcher. Answers land in a
 * capturing resolver, and task commands wait in a hand-run queue, so a test can look at the moment
 * between dispatch and execution. The last tests cover the two text helpers for error reports
 * without the fixture.
 */
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/commands/settings.h"
#include "app/commands/window.h"
#include "app/tests/support/fake_window.h"
#include "base/thread.h"

namespace vorneth::commands {
namespace {

using testing::FakeWindow;

// Holds the answer as raw JSON text. The lock lets an answer be delivered on one thread and read
// on another.
class CapturingResolver : public platform::Resolver {
public:
    struct Answer {
        bool ok;
        std::string body;
    };
    // Returns a copy made under the lock; empty while the call is unanswered, which several tests
    // check for.
    std::optional<Answer> answer() {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    int deliveries() {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

protected:
    void deliver(bool ok, std::string body) override {
        std::lock_guard lock(mutex_);
        answer_ = Answer{ok, std::move(body)};
        ++deliveries_;
    }

private:
    std::mutex mutex_;
    std::optional<Answer> answer_;
    int deliveries_ = 0;
};

// Not managed by the fixture, so that a test can ask for it both before and after it is there.
struct TestState {
    int value = 7;
};

// Blocking work waits in a queue until the test runs it, so the test sees what happened before.
struct ManualPool {
    std::deque<std::function<void()>> work;
    // The function returned points back to this queue, so the queue must stay in place for as long
    // as a dispatcher uses it.
    BlockingPool pool() {
        return [this](std::function<void()> job) { work.push_back(std::move(job)); };
    }
    // Each job leaves the queue before it runs. A job that throws is therefore not run again by a
    // later call, and one that queues more work has that work run in the same loop.
    void run_all() {
        while (!work.empty()) {
            auto job = std::move(work.front());
            work.pop_front();
            job();
        }
    }
};

class DispatchTest : public ::testing::Test {
protected:
    // Builds a new table, which the dispatcher then takes over.
    CommandTable table() {
        CommandTable t;
        t["needs_args"] = {Runs::inline_call, [](CommandCall& call) {
                               // The order of these reads is what the tests of bad arguments rely
                               // on: the first read that fails ends the command, and the later
                               // ones never happen.
                               auto id = call.text("id");
                               auto on = call.boolean("on");
                               auto note = call.small_integer("note");
                               auto speed = call.number("speed");
                               // Yields the position of the name in the list, so "right" becomes
                               // 1.
                               auto hand = call.variant("hand", {"left", "right"});
                               auto filter = call.optional_text("filter");
                               return nlohmann::json{
                                   {"id", id},     {"on", on},
                                   {"note", note}, {"speed", speed},
                                   {"hand", hand}, {"filter", filter ? nlohmann::json(*filter) : nullptr}};
                           }};
        // Registered as a task, so the state is looked up when the pool runs it and not at
        // dispatch.
        t["needs_state"] = {Runs::task, [](CommandCall& call) {
                                auto state = call.state<TestState>("state");
                                return nlohmann::json(state->value);
                            }};
        t["fails"] = {Runs::inline_call, [](CommandCall&) -> nlohmann::json {
                          // The context is added from inside the handler, where the first error is
                          // still current, which gives an error with a cause beneath it.
                          try {
                              throw Error("disk full");
                          } catch (...) {
                              throw_with_context("save notes");
                          }
                      }};
        // The same fatal error once inline and once as a task, since it surfaces in a different
        // place in each case.
        t["fatal_inline"] = {Runs::inline_call,
                             [](CommandCall&) -> nlohmann::json { fatal("spawn recording thread"); }};
        t["fatal_task"] = {Runs::task, [](CommandCall&) -> nlohmann::json { fatal("spawn recording thread"); }};
        add_window_commands(t);
        add_log_commands(t);
        return t;
    }

    // Sends one call and returns its resolver at once, answered or not. Whether the dispatcher
    // knew the name is left in `handled`, which each call overwrites.
    std::shared_ptr<CapturingResolver> call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        auto resolver = std::make_shared<CapturingResolver>();
        handled = dispatcher.dispatch_command(platform::InvokeCall{name, std::move(args), window, &app, resolver});
        return resolver;
    }

    // Expects a rejection and returns its text, unwrapped from the JSON string it is sent as. Only
    // for inline commands: a task would still be unanswered here.
    std::string rejection(const std::string& name, nlohmann::json args) {
        auto answer = call(name, std::move(args))->answer();
        EXPECT_TRUE(answer && !answer->ok) << name << " " << (answer ? answer->body : "unanswered");
        return answer ? nlohmann::json::parse(answer->body).get<std::string>() : "";
    }

    platform::HeadlessAppHandle app;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    ManualPool pool;
    // Members are built in the order they are declared, so the queue must stand above the
    // dispatcher that gets its pool.
    Dispatcher dispatcher{table(), pool.pool()};
    bool handled = false;
};

// Names must match exactly: another case, a trailing space, a mere prefix and the empty name are
// all unknown. The dispatcher then returns false and leaves the resolver alone, so that someone
// else can still answer.
TEST_F(DispatchTest, UnknownNamesAreLeftToTheShell) {
    for (const char* name : {"suggest_fingers", "Window_minimize", "window_minimize ", "window", ""}) {
        auto resolver = call(name);
        EXPECT_FALSE(handled) << name;
        EXPECT_FALSE(resolver->answer()) << name;
    }
}

// A key the command never reads is ignored, and the optional filter, absent here, comes back as
// null.
TEST_F(DispatchTest, ArgumentsAreTakenInOrderAndAnswerAsJson) {
    auto answer =
        call("needs_args",
             {{"id", "a"}, {"on", true}, {"note", 60}, {"speed", 0.5}, {"hand", "right"}, {"extra", "ignored"}})
            ->answer();
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(
        nlohmann::json::parse(answer->body),
        (nlohmann::json{{"id", "a"}, {"on", true}, {"note", 60}, {"speed", 0.5}, {"hand", 1}, {"filter", nullptr}}));
}

// Starts from arguments that are all valid and spoils one at a time, so each message can only come
// from that one.
TEST_F(DispatchTest, TheFirstBadParameterRejectsTheCall) {
    const nlohmann::json good = {{"id", "a"}, {"on", true}, {"note", 60}, {"speed", 1}, {"hand", "left"}};
    // Copies the good arguments and replaces one key, or removes it when given the discarded
    // value.
    auto with = [&](const char* key, nlohmann::json value) {
        auto args = good;
        if (value.is_discarded())
            args.erase(key);
        else
            args[key] = value;
        return args;
    };
    // Null cannot stand for "absent", as null is itself one of the cases. The discarded value
    // never occurs in real arguments and so can mark the removal.
    const auto absent = nlohmann::json(nlohmann::json::value_t::discarded);
    const std::string prefix = "invalid args ";
    // For the note, the kind of number is judged before its range: 60.0 is refused as floating
    // point though it is whole, while 300 and -1 are integers that do not fit 0 to 255.
    struct Case {
        nlohmann::json args;
        std::string text;
    } cases[] = {
        {nlohmann::json::object(), "`id` for command `needs_args`: command needs_args missing required key id"},
        {with("on", absent), "`on` for command `needs_args`: command needs_args missing required key on"},
        {with("id", 5), "`id` for command `needs_args`: invalid type: integer `5`, expected a string"},
        {with("id", nullptr), "`id` for command `needs_args`: invalid type: null, expected a string"},
        {with("on", "yes"), "`on` for command `needs_args`: invalid type: string \"yes\", expected a boolean"},
        {with("note", 60.5), "`note` for command `needs_args`: invalid type: floating point `60.5`, expected u8"},
        {with("note", 60.0), "`note` for command `needs_args`: invalid type: floating point `60.0`, expected u8"},
        {with("note", 300), "`note` for command `needs_args`: invalid value: integer `300`, expected u8"},
        {with("note", -1), "`note` for command `needs_args`: invalid value: integer `-1`, expected u8"},
        {with("speed", "fast"), "`speed` for command `needs_args`: invalid type: string \"fast\", expected f64"},
        {with("hand", "both"), "`hand` for command `needs_args`: unknown variant `both`, expected `left` or `right`"},
        {with("filter", 3), "`filter` for command `needs_args`: invalid type: integer `3`, expected a string"},
        // Two bad values: the parameter taken first is the one named.
        {{{"id", "a"}, {"on", 1}, {"note", 60}, {"speed", 1}, {"hand", "both"}},
         "`on` for command `needs_args`: invalid type: integer `1`, expected a boolean"},
    };
    for (auto& c : cases) EXPECT_EQ(rejection("needs_args", c.args), prefix + c.text) << c.args.dump();

    // Arguments that are not an object have no keys at all, so the first parameter read is the one
    // named.
    EXPECT_EQ(rejection("needs_args", nlohmann::json::array({1, 2})),
              "invalid args `id` for command `needs_args`: command needs_args expected a value for key id but the IPC "
              "call used a bytes payload");
}

// A null filter counts as none given and a text is passed through. The note 0 is the lowest value
// accepted.
TEST_F(DispatchTest, OptionalTextTakesNullOrAbsence) {
    const nlohmann::json base = {{"id", "a"}, {"on", true}, {"note", 0}, {"speed", 1}, {"hand", "left"}};
    for (auto filter : {nlohmann::json(nullptr), nlohmann::json("bach")}) {
        auto args = base;
        args["filter"] = filter;
        auto answer = call("needs_args", args)->answer();
        ASSERT_TRUE(answer && answer->ok) << answer->body;
        EXPECT_EQ(nlohmann::json::parse(answer->body)["filter"], filter);
    }
}

// A known task counts as handled although it has not run, so the missing state can only show up as
// a later rejection.
TEST_F(DispatchTest, TaskCommandsRunOnThePoolAndMissingStateIsNamed) {
    auto early = call("needs_state");
    EXPECT_TRUE(handled);
    EXPECT_FALSE(early->answer()) << "the dispatch call returns before the task runs";
    pool.run_all();
    ASSERT_TRUE(early->answer());
    EXPECT_EQ(nlohmann::json::parse(early->answer()->body),
              "state not managed for field `state` on command `needs_state`. You must call `.manage()` before using "
              "this command");

    // The state is added after the dispatcher was built and is found all the same, because each
    // call looks it up anew.
    app.manage(std::make_shared<TestState>());
    auto later = call("needs_state");
    pool.run_all();
    ASSERT_TRUE(later->answer() && later->answer()->ok);
    EXPECT_EQ(later->answer()->body, "7");
}

// The context comes first and the cause after it, joined by a colon.
TEST_F(DispatchTest, ErrorsRejectWithTheirCauses) {
    EXPECT_EQ(rejection("fails", nlohmann::json::object()), "save notes: disk full");
}

TEST_F(DispatchTest, FatalErrorsLeaveTheDispatcherInsteadOfRejecting) {
    std::shared_ptr<CapturingResolver> resolver;
    // The exception leaves through the dispatch itself, so no resolver is returned to look at; the
    // test is that the error arrives with its text unchanged.
    try {
        resolver = call("fatal_inline");
        ADD_FAILURE() << "an inline fatal error was caught";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), "spawn recording thread");
    }

    // Here the dispatch returns normally, as the command is only queued. The error comes out when
    // the queue is run, and the call stays unanswered.
    auto task = call("fatal_task");
    EXPECT_THROW(pool.run_all(), FatalError) << "the pool's worker must see it to report it";
    EXPECT_FALSE(task->answer());
}

// The fake window is passed with each call and remembers what was done to it, so its fields show
// the effect while the answers show what the page gets. Commands without a result answer null.
TEST_F(DispatchTest, WindowCommandsActOnTheCallingWindow) {
    EXPECT_EQ(call("window_is_maximized")->answer()->body, "false");
    EXPECT_EQ(call("window_toggle_maximize")->answer()->body, "null");
    EXPECT_TRUE(window->maximized);
    EXPECT_EQ(call("window_is_maximized")->answer()->body, "true");
    call("window_toggle_maximize");
    EXPECT_FALSE(window->maximized) << "toggling twice returns to the first state";
    call("window_minimize");
    EXPECT_TRUE(window->minimized);
    EXPECT_EQ(call("window_close")->answer()->body, "null");
    EXPECT_EQ(window->close_requests, 1);

    // A window that cannot tell its state makes the command reject; false is not answered in its
    // place.
    window->fail_query = true;
    EXPECT_EQ(rejection("window_is_maximized", nlohmann::json::object()), "no answer");
}

// The message is required: without it the report is rejected like any other call that lacks an
// argument.
TEST_F(DispatchTest, ClientErrorNeedsItsMessage) {
    EXPECT_EQ(call("client_error", {{"message", "boom (f.js:3)"}})->answer()->body, "null");
    EXPECT_EQ(rejection("client_error", nlohmann::json::object()),
              "invalid args `message` for command `client_error`: command client_error missing required key message");
}

// The dash takes three bytes in UTF-8. With 299 letters before it, it is character 300 and is kept
// whole, giving 302 bytes; a cut at 300 bytes would split it.
TEST(FirstCharacters, CountsCharactersNotBytes) {
    const std::string long_text(1000, 'x');
    EXPECT_EQ(first_characters(long_text, 300), std::string(300, 'x'));
    const std::string tail_dash = std::string(299, 'x') + "\u2014" + "yyy";
    EXPECT_EQ(first_characters(tail_dash, 300), std::string(299, 'x') + "\u2014");
    EXPECT_EQ(first_characters("short", 300), "short");
    // Bytes that are not valid UTF-8 count as one character each, so a limit of 3 keeps both and
    // the "a". The literal is split because "ab" would otherwise be read as more digits of the hex
    // escape.
    EXPECT_EQ(first_characters("\xff\xfe"
                               "ab",
                               3),
              "\xff\xfe"
              "a");
}

TEST(EscapeControlCharacters, KeepsOneReportOnOneLine) {
    EXPECT_EQ(escape_control_characters("a\nb\r\tc\x01\x7f—"), "a\\nb\\r\\tc\\u{1}\\u{7f}—");
    EXPECT_EQ(escape_control_characters("plain"), "plain");
}

}  // namespace
}  // namespace vorneth::commands
