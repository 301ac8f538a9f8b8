// The one-off HTTP exchanges of the attachment classes: downloads and the MIME probe.
#pragma once

#include <string>

#include "rt/http/client.h"

namespace inference::schema::attachment {

// Seconds allowed for connecting and for each wait for data (HTTPConfig.TIMEOUT).
inline constexpr double kTimeout = 5;

// Client settings: per-phase time limits, certificate checks on.
rt::http::Options http_options(bool follow_redirects);

// A GET of `url` that follows redirects.
rt::http::Request download_request(const std::string& url);

// The body of a download, or the transport's status error for a final status outside
// 2xx, so an error page never becomes an attachment's content.
nb::bytes download_body(nb::handle response);

}  // namespace inference::schema::attachment
