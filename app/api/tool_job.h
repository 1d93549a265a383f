#pragma once
// How the HTTP and MCP faces run a tool call: a quick tool on the async worker serving the
// request, any other as a job on the blocking pool.
#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/runtime/runtime.h"
#include "app/tools/dispatch.h"

namespace vorneth::api {

// `call` runs the tool `name`; its result or exception reaches the awaiting task. `name` need
// only live until the call starts.
template <typename Call>
boost::asio::awaitable<std::invoke_result_t<Call>> run_tool_call(std::string_view name, Call call) {
    if (is_quick_tool(name)) co_return call();
    // Named, not a temporary: g++ 12 may destroy temporaries of a co_await expression twice.
    auto job = runtime().run_blocking(std::move(call));
    co_return co_await std::move(job);
}

}  // namespace vorneth::api
