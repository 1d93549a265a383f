#pragma once
// Who may call the local API: the bearer guard admits the owner token or a paired device's
// token and puts the `Caller` into the request; the owner guard keeps devices off the owner's
// routes; the origin guard keeps web pages out altogether. Guards answer with a bare status.
#include <memory>
#include <string>

#include "app/api/router.h"
#include "platform/shell/app_handle.h"

namespace vorneth::api {

// A new bearer token: "vt_" and two random UUIDs as 64 lower-case hexadecimal digits.
std::string new_api_token();
inline constexpr std::size_t kApiTokenLength = 67;

// 401 without a valid "Authorization: Bearer <token>" (the owner token counts on the loopback
// listener only); 500 when the device lookup fails.
Layer require_bearer_token(platform::AppHandle& app, std::string owner_token);
// 403 for a device.
Layer require_owner();
// 403 for any request with an Origin header: browsers send one on cross-origin requests, and no
// web page is to reach the API.
Layer refuse_cross_origin();

}  // namespace vorneth::api
