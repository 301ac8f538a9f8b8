// The one-off HTTP exchanges of the attachment classes: downloads and the MIME probe.
#pragma once

#include <string>

#include "rt/http/client.h"

namespace inference::schema::attachment {

// Seconds allowed for connecting and for each wait for data: the probe's own 5.
inline constexpr double kProbeTimeout = 5;

// Downloads take HTTPConfig.TIMEOUT as it is when they start.
double download_timeout();

// Client settings: `timeout` for connecting and for each wait for data, certificate
// checks on, and the peers the attachment classes may reach: public hosts only
// (`public_only`, the probe), or anything until a public host was reached (downloads:
// the caller's own URL may be local, a redirect from outside may not lead inside). The
// attachment module's `_allowed_peers` ("ip:port" texts, none by default) count as
// public hosts, so tests can stand a local server for one.
rt::http::Options http_options(bool follow_redirects, double timeout, bool public_only);

// A GET of `url` that follows redirects.
rt::http::Request download_request(const std::string& url);

// The body of a download, or the transport's status error for a final status outside
// 2xx, so an error page never becomes an attachment's content.
nb::bytes download_body(nb::handle response);

}  // namespace inference::schema::attachment
